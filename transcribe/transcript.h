// The transcript command's body: a recording's sides transcribed into the
// cached Markdown transcript, or the cached one reused.
#ifndef COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_
#define COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_

#include <cstddef>
#include <optional>
#include <string>

#include "library/clock.h"
#include "library/json.h"
#include "library/locations.h"
#include "library/recording.h"
#include "transcribe/engine.h"
#include "transcribe/language.h"
#include "transcribe/speakers.h"
#include "transcribe/subtitles.h"

namespace colloquo {

class MediaFramework;
class SpeechService;

struct TranscriptResult {
  std::string transcriptURL;
  std::string markdown;
  bool cached = false;
};

// What the transcript command is asked for, its option words read.
struct TranscriptRequest {
  TranscriptLanguage language = TranscriptLanguage::zhCN;
  EngineChoice engine = EngineChoice::automatic;
  TranscriptFormat format = TranscriptFormat::markdown;
  std::optional<std::string> output;  // the file named with --out
  // --from/--to: subtitles of that part only, timed from its start. Not for
  // the Markdown; checked against the recording before anything is
  // transcribed.
  std::optional<PartRequest> part;
  bool force = false;
  // Whether --lang and --engine were given on the command line: a cached
  // transcript made otherwise is then pointed out (one line on standard
  // error), and a language that is unavailable for a --force run without
  // --lang is told together with the language of the transcript it replaces.
  bool languageGiven = false;
  bool engineGiven = false;
  // The names of the two sides (--speakers, else COLLOQUO_SPEAKERS); absent:
  // the transcript's own labels. They name the sides of a transcript made
  // now; with renameCached (--speakers given) they also rename those of a
  // cached one, in the cache, without transcribing again.
  std::optional<SpeakerNames> speakers;
  bool renameCached = false;
  // --mic-track: which of the first two audio tracks is the microphone.
  // Fails with CLIError("--mic-track N names a track this recording lacks:
  // it has 1 audio track.") when the recording has no such track.
  std::optional<size_t> micTrack;
};

// The transcript command body: reads the recording through `media`; the
// on-device engine recognizes through `speech`. A transcript made now is
// written with its segment times (segment_times.h) beside it.
TranscriptResult transcribeRecording(const Locations& locations, MediaFramework& media,
                                     SpeechService& speech, const Recording& recording,
                                     const TranscriptRequest& request);

// The same with only a language, an engine and --force.
TranscriptResult transcribeRecording(const Locations& locations, MediaFramework& media,
                                     SpeechService& speech, const Recording& recording,
                                     TranscriptLanguage language, EngineChoice engine_choice,
                                     bool force);

// What the transcript command made: the transcript, and its text in the
// format asked for.
struct TranscriptProduct {
  TranscriptResult transcript;
  std::string text;  // the Markdown, or the subtitles made from its segments
};

// The transcript command: checks the part (CLIError("--from and --to give a
// part's subtitles: add --format srt or --format vtt.") for the Markdown,
// then partWithin) and the output file (checkTranscriptOutput) before
// anything is transcribed, transcribes (transcribeRecording), makes
// subtitles from the transcript's own segments and their kept times, and
// writes the text to the output file when one is named.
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
// Markdown; control characters other than the line feeds escaped
// (escapeControlCharacters).
std::string transcriptLines(const TranscriptRequest& request, const TranscriptProduct& product);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_
