#ifndef COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_
#define COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_

#include <string>

#include "library/context.h"
#include "library/recording.h"
#include "transcribe/engine.h"
#include "transcribe/language.h"

namespace colloquo {

struct TranscriptResult {
  std::string transcriptURL;
  std::string markdown;
  bool cached = false;
};

// The transcript command body.
TranscriptResult transcribeRecording(const Context& ctx, const Recording& recording,
                                     TranscriptLanguage language, EngineChoice engine_choice,
                                     bool force);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_
