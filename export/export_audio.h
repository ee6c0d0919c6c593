#ifndef COLLOQUO_EXPORT_EXPORT_AUDIO_H_
#define COLLOQUO_EXPORT_EXPORT_AUDIO_H_

#include <optional>
#include <string>

#include "library/context.h"
#include "library/recording.h"

namespace colloquo {

// The export-audio command body: checks, cache reuse, export, index note.
// Returns the output file's path.
std::string exportAudio(const Context& ctx, const Recording& recording,
                        const std::string& track,
                        const std::optional<std::string>& output, bool force);

}  // namespace colloquo

#endif  // COLLOQUO_EXPORT_EXPORT_AUDIO_H_
