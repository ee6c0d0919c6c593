// The on-device speech recognizer. No vendor type appears here; the one
// implementation (PocketSphinx) lives in speech/pocketsphinx_recognizer.cc
// and is chosen by app/.
#ifndef COLLOQUO_SPEECH_SPEECH_RECOGNIZER_H_
#define COLLOQUO_SPEECH_SPEECH_RECOGNIZER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "library/errors.h"
#include "speech/deadline.h"
#include "speech/speech_models.h"

namespace colloquo {

// The audio of one recognition request: 16 kHz mono signed 16-bit samples;
// sample k is the sound at k / 16000 s on the request's time line.
inline constexpr int kSpeechSampleRate = 16000;
using SpeechSamples = std::vector<int16_t>;

// A word of the best transcription, timed on the request's time line.
struct WordSegment {
  std::string substring;
  double timestamp = 0;  // seconds from the request audio's start
  double duration = 0;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;

  // Recognizes `samples` on device, on the calling thread, and returns the
  // words of the best transcription in order; none for audio without speech.
  // Between short pieces of its work (PocketSphinx: before each quarter of a
  // second of audio it hands its decoder) it looks at `deadline` and
  // `cancel`, and once the deadline has passed or the flag is set it returns
  // promptly; what it returns then is not used.
  // Fails with PlatformError when its decoder fails. Requests on one
  // recognizer run one at a time; recognizers for the same locale are
  // independent and may run at the same time on different threads. Each
  // request starts from the same decoder state, whatever ran before it.
  virtual std::vector<WordSegment> recognize(std::span<const int16_t> samples,
                                             Deadline& deadline, const CancelFlag& cancel) = 0;
};

enum class SpeechAuthorizationStatus { kNotDetermined = 0, kDenied = 1, kRestricted = 2, kAuthorized = 3 };

class SpeechService {
 public:
  virtual ~SpeechService() = default;
  // A recognizer for the locale identifier ("en-US") with its model loaded,
  // ready for its first request. Fails with noOnDeviceModelError(locale) when
  // the locale has no model on the device, and with speechUnavailableError()
  // when its model cannot be loaded. Safe to call again, from any thread, for
  // more recognizers (one per worker thread).
  virtual std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) = 0;
  // A recognizer that listens for one phrase instead of transcribing: each
  // request returns one WordSegment per moment the phrase was heard (its
  // substring the phrase's words as `words` spell them, joined by one space),
  // in time order, never two that overlap. A word the locale's dictionary
  // lacks is said by espeak-ng (speech/pronunciation.h). Fails with a
  // CLIError naming the words that nothing can say, or when the phrase is
  // longer than kLongestSpottedPhrase phones; otherwise as recognizer()
  // fails. A service without keyword spotting fails with
  // speechUnavailableError().
  virtual std::unique_ptr<SpeechRecognizer> spotter(const std::string& locale,
                                                    const std::vector<std::string>& words) = 0;
  virtual SpeechAuthorizationStatus requestAuthorization() = 0;

  // The model files recognizer() uses for `locale`; none when there is no
  // model, or when the recognizer has no files to show. Speaker adaptation
  // and the user's words work on these files. Every service answers these
  // two itself, so that a service wrapped in another never loses them.
  virtual std::optional<SpeechModel> modelForLocale(const std::string& locale) = 0;
  // A recognizer for a variation of such a model (adapted to a voice, with
  // the user's words), loaded; fails as recognizer() does. Null when the
  // service makes none.
  virtual std::unique_ptr<SpeechRecognizer> recognizerForModel(const SpeechModel& model) = 0;
};

// The longest phrase a spotter listens for, in phones (about 15 words).
inline constexpr size_t kLongestSpottedPhrase = 64;

// The on-device recognizer has no model for the language asked for.
class LanguageUnavailableError : public CLIError {
 public:
  using CLIError::CLIError;
};

// The two ways a service says no, worded once for every service.
LanguageUnavailableError noOnDeviceModelError(const std::string& locale);
CLIError speechUnavailableError();

// PocketSphinx models: data_directory/models/speech/<code> (as written, then
// lower-cased) when it holds a complete model, then
// /usr/share/pocketsphinx/model/<lower-cased code>. An incomplete user model
// folder is ignored with one warning line naming what it lacks.
std::unique_ptr<SpeechService> newPocketSphinxSpeechService(const std::string& data_directory);


}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_SPEECH_RECOGNIZER_H_
