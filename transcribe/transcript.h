#ifndef COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_
#define COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_

#include <optional>
#include <string>

#include "library/json.h"
#include "library/locations.h"
#include "library/recording.h"
#include "transcribe/engine.h"
#include "transcribe/language.h"
#include "transcribe/subtitles.h"

namespace colloquo {

class MediaFramework;
class SpeechService;

struct TranscriptResult {
  std::string transcriptURL;
  std::string markdown;
  bool cached = false;
};

// How the on-device engine is asked to work: a second pass adapted to each
// voice unless `onePass`, and the user's words from a notes file and the
// standing vocabulary file in the data folder (kVocabularyFileName).
struct OnDeviceRequest {
  bool onePass = false;
  std::optional<std::string> notes;
};

// The transcript command body: reads the recording through `media`; the
// on-device engine recognizes through `speech`.
TranscriptResult transcribeRecording(const Locations& locations, MediaFramework& media,
                                     SpeechService& speech, const Recording& recording,
                                     TranscriptLanguage language, EngineChoice engine_choice,
                                     bool force, const OnDeviceRequest& on_device = {});

// What the transcript command is asked for, its option words read.
struct TranscriptRequest {
  TranscriptLanguage language = TranscriptLanguage::zhCN;
  EngineChoice engine = EngineChoice::automatic;
  TranscriptFormat format = TranscriptFormat::markdown;
  std::optional<std::string> output;  // the file named with --out
  bool force = false;
  OnDeviceRequest onDevice;  // --one-pass, --notes
};

// What the transcript command made: the transcript, and its text in the
// format asked for.
struct TranscriptProduct {
  TranscriptResult transcript;
  std::string text;  // the Markdown, or the subtitles made from its segments
};

// The transcript command: checks the output file (checkTranscriptOutput)
// before anything is transcribed, transcribes (transcribeRecording), makes
// subtitles from the transcript's own segments, and writes the text to the
// output file when one is named.
TranscriptProduct transcriptCommand(const Locations& locations, MediaFramework& media,
                                    SpeechService& speech, const Recording& recording,
                                    const TranscriptRequest& request);

// The command's JSON document: {id, transcriptPath, markdown, cached}, with
// "format" (and "subtitles" when no file was named) for subtitles and
// "outputPath" when a file was named.
Json transcriptDocument(const Recording& recording, const TranscriptRequest& request,
                        const TranscriptProduct& product);

// The command's plain text: the output file's path when one was named, else
// the subtitles, else the cached transcript's path, a blank line and the
// Markdown.
std::string transcriptLines(const TranscriptRequest& request, const TranscriptProduct& product);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_
