// The on-device speech recognizer. No vendor type appears here; the one
// implementation (PocketSphinx) lives in transcribe/pocketsphinx_recognizer.cc
// and is chosen by app/.
#ifndef COLLOQUO_TRANSCRIBE_SPEECH_RECOGNIZER_H_
#define COLLOQUO_TRANSCRIBE_SPEECH_RECOGNIZER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace colloquo {

// The audio of one recognition request: 16 kHz mono signed 16-bit samples;
// sample k is the sound at k / 16000 s on the request's time line.
inline constexpr int kSpeechSampleRate = 16000;
using SpeechSamples = std::vector<int16_t>;

struct WordSegment {
  std::string substring;
  double timestamp = 0;  // seconds from the request audio's start
  double duration = 0;
};

struct RecognitionResult {
  bool isFinal = false;
  std::vector<WordSegment> segments;  // the best transcription's words
};

struct RecognitionError {
  std::string domain;
  long code = 0;
  std::string description;
};

// The error a recognizer reports for audio without speech.
inline constexpr const char* kNoSpeechErrorDomain = "kAFAssistantErrorDomain";
inline constexpr long kNoSpeechErrorCode = 1110;

// Called on a thread of the recognizer's own, possibly several times; either
// pointer may be null.
using RecognitionHandler =
    std::function<void(const RecognitionResult* result, const RecognitionError* error)>;

class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  // Asks the task to stop promptly; its handler is not called afterwards with
  // a result. Safe from any thread, any number of times.
  virtual void cancel() = 0;
  // The processor time the task has spent so far, in seconds, or a negative
  // value when it does not measure it. Safe from any thread while the task
  // runs. A slice's time-out counts this time when it is known, so a process
  // that is stopped (Ctrl-Z) or starved of processors does not time out.
  virtual double processorSeconds() const { return -1; }
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual bool supportsOnDeviceRecognition() const = 0;
  virtual bool isAvailable() const = 0;
  // Starts recognizing `samples` on device, without partial results. One
  // task runs at a time on one recognizer; starting a new one waits for the
  // previous task's thread to end. Recognizers for the same locale are
  // independent and may run at the same time on different threads; each
  // request starts from the same decoder state, whatever ran before it.
  virtual std::shared_ptr<RecognitionTask> recognitionTask(
      std::shared_ptr<const SpeechSamples> samples, RecognitionHandler handler) = 0;
};

enum class SpeechAuthorizationStatus { kNotDetermined = 0, kDenied = 1, kRestricted = 2, kAuthorized = 3 };

class SpeechService {
 public:
  virtual ~SpeechService() = default;
  // A recognizer for the locale identifier ("en-US"), or null when none can be
  // made. Safe to call again for more recognizers (one per worker thread).
  virtual std::unique_ptr<SpeechRecognizer> recognizerForLocale(const std::string& locale) = 0;
  virtual SpeechAuthorizationStatus requestAuthorization() = 0;
};

// PocketSphinx models: data_directory/models/speech/<code> (as written, then
// lower-cased) when it holds a complete model, then
// /usr/share/pocketsphinx/model/<lower-cased code>. An incomplete user model
// folder is ignored with one warning line naming what it lacks.
std::unique_ptr<SpeechService> newPocketSphinxSpeechService(const std::string& data_directory);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_SPEECH_RECOGNIZER_H_
