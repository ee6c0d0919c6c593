#ifndef COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_
#define COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_

#include <string>

#include "library/context.h"
#include "library/recording.h"

namespace colloquo {

struct TranscriptResult {
  std::string transcriptURL;
  std::string markdown;
  bool cached = false;
};

// The transcript command body.
TranscriptResult transcribeRecording(const Context& ctx, const Recording& recording,
                                     const std::string& language,
                                     const std::string& engine_choice, bool force);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_TRANSCRIPT_H_
