// The seam between the transcript command and the engines that turn speech
// into segments: on-device recognition in slices, or a local Whisper engine.
#ifndef COLLOQUO_TRANSCRIBE_TRANSCRIPTION_ENGINE_H_
#define COLLOQUO_TRANSCRIBE_TRANSCRIPTION_ENGINE_H_

#include <memory>
#include <string>
#include <vector>

#include "library/errors.h"
#include "library/progress.h"
#include "media/media_framework.h"
#include "transcribe/engine.h"
#include "speech/segment.h"

namespace colloquo {

class SpeechService;

// One audio source to transcribe.
struct TranscribedSource {
  MediaTrack track;
  TimeRange range;    // the speech range, on the track's file time line
  std::string role;   // "system", "mic" or "other"
  std::string label;  // how progress names it: "system audio (1/2)"
};

struct Transcription {
  // The segments of each source, in the sources' order, seconds counted
  // from the start of the source's range, speakers absent.
  std::vector<std::vector<Segment>> sources;
  // Lines for standard error, once the progress line is gone.
  std::vector<std::string> warnings;
};

class TranscriptionEngine {
 public:
  virtual ~TranscriptionEngine() = default;
  // May use `work_directory` for files of its own; draws its progress on
  // `progress` (from the calling thread only).
  virtual Transcription transcribe(const std::vector<TranscribedSource>& sources,
                                   const std::string& work_directory,
                                   ProgressLine& progress) = 0;
};

// More speech than a Whisper engine may miss without a word.
inline constexpr double kUnheardSpeechSeconds = 10;

// The engine `engine` names, for `language`, reading audio through `media`;
// the on-device engine recognizes through `speech`. Checks, before any audio
// is touched, what the engine needs: on the device a recognizer for the
// language with its model loaded (SpeechService::recognizer), then speech
// permission; for whisper-cli a model that knows the language (an
// English-only model for zh-CN is refused); each failing with its CLIError
// (LanguageUnavailableError when the language has no on-device model).
//
// A Whisper engine that hears no words at all in a source whose audio holds
// more than kUnheardSpeechSeconds of speech has failed, not found silence:
// when no source gave words, transcribe() fails with a CLIError that names
// the model, so that no empty transcript is kept; otherwise each such source
// gets a warning that names it and the model.
std::unique_ptr<TranscriptionEngine> makeTranscriptionEngine(MediaFramework& media,
                                                             SpeechService& speech,
                                                             const Engine& engine,
                                                             const std::string& language);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_TRANSCRIPTION_ENGINE_H_
