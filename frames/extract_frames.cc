#include "frames/extract_frames.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>
#include <algorithm>
#include <regex>
#include <string>
#include <system_error>

#include "frames/frame_workers.h"
#include "library/cache_layout.h"
#include "library/clock.h"
#include "library/errors.h"
#include "library/locations.h"
#include "library/ordered_work.h"
#include "library/package.h"
#include "library/paths.h"
#include "library/safe_writes.h"
#include "library/utf8.h"
#include "media/media_framework.h"
#include "media/probe.h"

namespace colloquo {
namespace {

constexpr int kMaxFrameSize = 1280;
// Requested times become media times of this many ticks per second.
constexpr double kPreferredTimescale = 600;

// A requested time as a media time: whole 1/600 s ticks, the nearest one
// (halves away from zero).
double mediaTime(double seconds) {
  return std::round(seconds * kPreferredTimescale) / kPreferredTimescale;
}

// The --every interval: seconds, M:S or H:M:S as for --at, more than zero.
// Only decimal numbers count (readDecimal): "0x5", "inf" and "nan" are no
// interval anyone means.
double everyInterval(const std::string& text) {
  std::optional<double> seconds;
  try {
    seconds = parseTimestamp(text);
  } catch (const CLIError&) {
  }
  if (seconds && *seconds > 0) return *seconds;
  // Say what is wrong with a number that is not an interval.
  if (!seconds) seconds = readDecimal(text);
  if (seconds && *seconds <= 0) throw CLIError("--every must be more than 0 seconds.");
  if (seconds && std::isinf(*seconds)) {
    throw CLIError("--every must be a finite number of seconds.");
  }
  throw CLIError("--every must be a number of seconds, such as 30, 1:30 or 0.5.");
}

std::vector<double> evenlySpacedTimes(double duration, int64_t count) {
  std::vector<double> times;
  if (count <= 0) return times;
  times.reserve(static_cast<size_t>(count));
  for (int64_t i = 1; i <= count; ++i) {
    times.push_back((static_cast<double>(i) * duration) / static_cast<double>(count + 1));
  }
  return times;
}

}  // namespace

std::vector<double> framesEvery(double duration, double every) {
  if (!(every < duration)) {
    throw CLIError("--every must be shorter than the recording (" + realText(duration) +
                   " seconds).");
  }
  // The number of products i x every below the duration, found without
  // making them all.
  double estimate = std::ceil(duration / every);
  int64_t frames = estimate > 1e15 ? INT64_MAX : static_cast<int64_t>(estimate);
  if (frames != INT64_MAX) {
    while (frames > 0 && static_cast<double>(frames - 1) * every >= duration) --frames;
    while (static_cast<double>(frames) * every < duration) ++frames;
  }
  if (frames > kMostFramesAtAnInterval) {
    throw CLIError("--every " + realText(every) + " gives " +
                   (frames == INT64_MAX ? std::string("too many") : std::to_string(frames)) +
                   " frames; at most " + std::to_string(kMostFramesAtAnInterval) +
                   " are taken. Use a longer interval.");
  }
  std::vector<double> times;
  for (int64_t i = 0; i < frames; ++i) times.push_back(static_cast<double>(i) * every);
  return times;
}

std::string frameFileName(double seconds) {
  char buffer[400];
  // "%.6f" independent of the process locale: always a "." decimal point.
  // Adding zero turns -0 into 0, so no name reads "frame_-0s.png".
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, seconds + 0.0, std::chars_format::fixed, 6);
  std::string text(buffer, result.ptr);
  static const std::regex kTrailingZeros("\\.?0+$");
  return "frame_" + std::regex_replace(text, kTrailingZeros, "") + "s.png";
}

Json extractFrames(const Locations& locations, MediaFramework& media, const Recording& recording,
                   const std::optional<std::vector<double>>& requested_times, int64_t count,
                   const std::optional<std::string>& output_directory,
                   std::optional<double> every) {
  // Packages hold audio only; they are refused without being probed.
  if (isRecorderPackage(recording.url)) throw CLIError("Recording has no video track");
  MediaFacts facts = loadMedia(media, recording.url);
  if (facts.videoTracks.empty()) throw CLIError("Recording has no video track");
  double duration = facts.durationSeconds;
  if (!(duration > 0)) throw CLIError("Recording has no video frames");

  std::vector<double> times = requested_times.has_value() ? *requested_times
                              : every.has_value()         ? framesEvery(duration, *every)
                                                          : evenlySpacedTimes(duration, count);
  // Every time is checked before anything is written.
  for (double t : times) {
    if (!(t >= 0 && t < duration)) {
      throw CLIError("Frame timestamps must be within [0, " + realText(duration) +
                     ") seconds.");
    }
  }

  std::string folder = output_directory.has_value()
                           ? *output_directory
                           : appendPath(appendPath(locations.dataDirectory, "frames"),
                                        cacheStem(locations, recording.id));
  ensurePrivateDirectory(folder);

  std::unique_ptr<FrameGenerator> generator =
      media.frameGenerator(facts.videoTracks.front(), kMaxFrameSize);
  Json records = Json::array();
  if (times.empty()) return records;

  const std::string source = canonicalPath(recording.url);
  std::vector<double> media_times;
  for (double t : times) media_times.push_back(mediaTime(t));
  renderFrames(media, std::move(generator), facts.videoTracks.front(), kMaxFrameSize,
               media_times,
               frameWorkerCount(facts.videoTracks.front(), times.size(), frameMemoryBudget()),
               [&](size_t i, FrameImage&& image) {
                 const double t = times[i];
                 if (image.png.empty()) throw CLIError("PNG encoding failed.");
                 std::string file = appendPath(folder, frameFileName(t));
                 if (canonicalPath(file) == source) throw CLIError("Frame output overlaps source.");
                 writePrivateFile(image.png, file);
                 records.push_back(Json{{"timestamp", formatClock(t)},
                                        {"seconds", t},
                                        {"actualSeconds", image.actualSeconds},
                                        {"path", file}});
               });
  return records;
}

FrameTimesRequest frameTimesRequest(const std::optional<std::string>& at,
                                    const std::optional<std::string>& every, bool count_given) {
  if (at && count_given) throw CLIError("Use either --at or --count.");
  if (at && every) throw CLIError("Use either --at or --every.");
  if (count_given && every) throw CLIError("Use either --count or --every.");
  FrameTimesRequest request;
  if (at) request.times = parseTimestampList(*at);
  if (every) request.every = everyInterval(*every);
  return request;
}

std::string framePathLines(const Json& frames) {
  std::string text;
  // A folder's name may hold anything; each path stays one line.
  for (const Json& frame : frames) {
    text += escapeControlCharacters(frame.at("path").get<std::string>()) + "\n";
  }
  return text;
}

}  // namespace colloquo
