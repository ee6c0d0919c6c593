#ifndef COLLOQUO_FRAMES_EXTRACT_FRAMES_H_
#define COLLOQUO_FRAMES_EXTRACT_FRAMES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/context.h"
#include "library/json.h"
#include "library/recording.h"

namespace colloquo {

// "frame_" + "%.6f" of seconds without trailing zeros (and point) + "s.png".
std::string frameFileName(double seconds);

// The extract-frames command body; returns the frame records
// {timestamp, seconds, actualSeconds, path} in request order.
Json extractFrames(const Context& ctx, const Recording& recording,
                   const std::optional<std::vector<double>>& times, int64_t count,
                   const std::optional<std::string>& output_directory);

}  // namespace colloquo

#endif  // COLLOQUO_FRAMES_EXTRACT_FRAMES_H_
