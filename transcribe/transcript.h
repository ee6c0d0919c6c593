#ifndef COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_
#define COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_

#include <string>

#include "library/locations.h"
#include "library/recording.h"
#include "transcribe/engine.h"
#include "transcribe/language.h"

namespace colloquo {

class MediaFramework;
class SpeechService;

struct TranscriptResult {
  std::string transcriptURL;
  std::string markdown;
  bool cached = false;
};

// The transcript command body: reads the recording through `media`; the
// on-device engine recognizes through `speech`.
TranscriptResult transcribeRecording(const Locations& locations, MediaFramework& media,
                                     SpeechService& speech, const Recording& recording,
                                     TranscriptLanguage language, EngineChoice engine_choice,
                                     bool force);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_
