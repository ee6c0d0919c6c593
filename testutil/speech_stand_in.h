// A base for test speech services that only recognize: no keyword spotting,
// and no model files to adapt to a voice or to extend with the user's words.
#ifndef COLLOQUO_TESTUTIL_SPEECH_STAND_IN_H_
#define COLLOQUO_TESTUTIL_SPEECH_STAND_IN_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/speech_recognizer.h"

namespace colloquo {

class RecognizeOnlySpeechService : public SpeechService {
 public:
  std::unique_ptr<SpeechRecognizer> spotter(const std::string&,
                                            const std::vector<std::string>&) override {
    throw speechUnavailableError();
  }
  std::optional<SpeechModel> modelForLocale(const std::string&) override { return std::nullopt; }
  std::unique_ptr<SpeechRecognizer> recognizerForModel(const SpeechModel&) override {
    return nullptr;
  }
};

}  // namespace colloquo

#endif  // COLLOQUO_TESTUTIL_SPEECH_STAND_IN_H_
