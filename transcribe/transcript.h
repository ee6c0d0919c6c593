// The transcript command's body: a recording's sides transcribed into the
// cached Markdown transcript, or the cached one reused.
#ifndef COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_
#define COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_

#include <cstddef>
#include <optional>
#include <string>

#include "library/locations.h"
#include "library/recording.h"
#include "transcribe/engine.h"
#include "transcribe/language.h"
#include "transcribe/speakers.h"

namespace colloquo {

class MediaFramework;
class SpeechService;

struct TranscriptResult {
  std::string transcriptURL;
  std::string markdown;
  bool cached = false;
};

// What a run asks for.
struct TranscriptRequest {
  TranscriptLanguage language = TranscriptLanguage::zhCN;
  EngineChoice engine = EngineChoice::automatic;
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

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_
