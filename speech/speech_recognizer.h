// The on-device speech recognizer. No vendor type appears here; the one
// implementation (PocketSphinx) lives in transcribe/pocketsphinx_recognizer.cc
// and is chosen by app/.
#ifndef COLLOQUO_SPEECH_SPEECH_RECOGNIZER_H_
#define COLLOQUO_SPEECH_SPEECH_RECOGNIZER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
  virtual bool supportsOnDeviceRecognition() const = 0;
  virtual bool isAvailable() const = 0;

  // Recognizes `samples` on device, on the calling thread, and returns the
  // words of the best transcription in order; none for audio without speech.
  // Between short pieces of its work (PocketSphinx: before each quarter of a
  // second of audio it hands its decoder) it looks at `deadline` and
  // `cancel`, and once the deadline has passed or the flag is set it returns
  // promptly; what it returns then is not used.
  // Fails with PlatformError when its model cannot be loaded or its decoder
  // fails. Requests on one recognizer run one at a time; recognizers for the
  // same locale are independent and may run at the same time on different
  // threads. Each request starts from the same decoder state, whatever ran
  // before it.
  virtual std::vector<WordSegment> recognize(std::span<const int16_t> samples,
                                             Deadline& deadline, const CancelFlag& cancel) = 0;

  // Whether recognize() works on the calling thread (a decoder in this
  // process) rather than waiting for work done elsewhere: its deadline then
  // counts that thread's processor time, else the time the process runs.
  virtual bool worksOnCallingThread() const { return true; }
};

enum class SpeechAuthorizationStatus { kNotDetermined = 0, kDenied = 1, kRestricted = 2, kAuthorized = 3 };

class SpeechService {
 public:
  virtual ~SpeechService() = default;
  // A recognizer for the locale identifier ("en-US"), or null when none can be
  // made. Safe to call again for more recognizers (one per worker thread).
  virtual std::unique_ptr<SpeechRecognizer> recognizerForLocale(const std::string& locale) = 0;
  virtual SpeechAuthorizationStatus requestAuthorization() = 0;

  // The model files recognizerForLocale uses for `locale`; none when there
  // is no model, or when the recognizer has no files to show (a stand-in).
  // Speaker adaptation and the user's words work on these files.
  virtual std::optional<SpeechModel> modelForLocale(const std::string&) { return std::nullopt; }
  // A recognizer for a variation of such a model (adapted to a voice, with
  // the user's words); it loads on its first request. Null when the
  // service makes none.
  virtual std::unique_ptr<SpeechRecognizer> recognizerForModel(const SpeechModel&) {
    return nullptr;
  }
};

// PocketSphinx models: data_directory/models/speech/<code> (as written, then
// lower-cased) when it holds a complete model, then
// /usr/share/pocketsphinx/model/<lower-cased code>. An incomplete user model
// folder is ignored with one warning line naming what it lacks.
std::unique_ptr<SpeechService> newPocketSphinxSpeechService(const std::string& data_directory);


}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_SPEECH_RECOGNIZER_H_
