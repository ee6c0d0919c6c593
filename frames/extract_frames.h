// The extract-frames command: the times asked for, the PNG frames written at
// them, and the records and lines it reports.
#ifndef COLLOQUO_FRAMES_EXTRACT_FRAMES_H_
#define COLLOQUO_FRAMES_EXTRACT_FRAMES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/json.h"
#include "library/locations.h"
#include "library/recording.h"

namespace colloquo {

class MediaFramework;

// "frame_" + "%.6f" of seconds without trailing zeros (and point) + "s.png".
std::string frameFileName(double seconds);

// At most this many frames are taken at an interval (--every), as --count
// allows at most this many.
inline constexpr int64_t kMostFramesAtAnInterval = 1000;

// The times 0, every, 2 x every, ... below `duration` (each the product, so
// no error adds up). Fails with CLIError when `every` is not shorter than the
// recording: "--every must be shorter than the recording (<duration>
// seconds).", or when more than kMostFramesAtAnInterval times would be taken:
// "--every <every> gives <n> frames; at most 1000 are taken. Use a longer
// interval."
std::vector<double> framesEvery(double duration, double every);

// The frame times asked for by the extract-frames words: the --at list, or
// the --every interval (seconds, M:S or H:M:S as for --at, more than zero).
struct FrameTimesRequest {
  std::optional<std::vector<double>> times;
  std::optional<double> every;
};

// Reads the --at and --every words; `count_given` says whether --count was
// given. Conflicting options and bad times are refused here, before the
// recording is looked for: "Use either --at or --count.", "Use either --at or
// --every.", "Use either --count or --every.", a bad --at time as
// parseTimestampList says, and a bad interval with "--every must be more
// than 0 seconds.", "--every must be a finite number of seconds." or "--every
// must be a number of seconds, such as 30, 1:30 or 0.5.".
FrameTimesRequest frameTimesRequest(const std::optional<std::string>& at,
                                    const std::optional<std::string>& every, bool count_given);

// The extract-frames command body; returns the frame records
// {timestamp, seconds, actualSeconds, path} in request order. The times are
// `times` when given, else those of framesEvery when `every` is given, else
// `count` evenly spaced ones.
Json extractFrames(const Locations& locations, MediaFramework& media, const Recording& recording,
                   const std::optional<std::vector<double>>& times, int64_t count,
                   const std::optional<std::string>& output_directory,
                   std::optional<double> every = std::nullopt);

// The plain-text form of extractFrames' records: each frame's path on a line
// of its own, control characters escaped (escapeControlCharacters).
std::string framePathLines(const Json& frames);

}  // namespace colloquo

#endif  // COLLOQUO_FRAMES_EXTRACT_FRAMES_H_
