#include "app/summary.h"

#include <cmath>
#include <stdexcept>

#include "library/cache_layout.h"
#include "library/errors.h"
#include "library/index_reader.h"
#include "library/locations.h"
#include "library/package.h"
#include "library/paths.h"
#include "media/media_framework.h"
#include "media/probe.h"

namespace colloquo {
namespace {

// The upright size of the picture: the natural rectangle turned by the
// display transform, measured by its bounding box.
Json describeVideo(const MediaTrack& track) {
  const auto& [a, b, c, d] = track.transform;
  const double w = track.naturalWidth, h = track.naturalHeight;
  const double width = std::fabs(a * w) + std::fabs(c * h);
  const double height = std::fabs(b * w) + std::fabs(d * h);
  Json video = Json::object();
  video["width"] = static_cast<int64_t>(std::lround(std::fabs(width)));
  video["height"] = static_cast<int64_t>(std::lround(std::fabs(height)));
  video["codec"] = track.hasFormatDescription ? codecString(track.codecTag) : "unknown";
  return video;
}

// Fills the keys that need the media, or fails with the probe's error.
void describeMedia(MediaFramework& media, const Recording& recording, bool strict, Json& summary) {
  if (isRecorderPackage(recording.url)) {
    AudioSourceSet set = loadAudioSources(media, recording.url);
    summary["durationSeconds"] = set.durationSeconds;
    summary["audioTrackCount"] = static_cast<int64_t>(set.sources.size());
    summary["isDualTrack"] = hasSystemAndMic(set.sources);
    return;
  }
  MediaFacts facts = loadMedia(media, recording.url);
  summary["durationSeconds"] = facts.durationSeconds;
  summary["hasVideo"] = !facts.videoTracks.empty();
  summary["audioTrackCount"] = static_cast<int64_t>(facts.audioTracks.size());
  summary["isDualTrack"] = facts.audioTracks.size() > 1;
  if (strict && !facts.videoTracks.empty()) summary["video"] = describeVideo(facts.videoTracks.front());
}

}  // namespace

Json recordingSummary(const Locations& locations, MediaFramework& media, const Recording& recording,
                      bool strict) {
  Json summary = Json::object();
  summary["id"] = recording.id;
  summary["fileName"] = lastPathComponent(recording.url);
  summary["filePath"] = recording.url;
  summary["createdAt"] = formatISO8601(recording.created);
  // Until the media says otherwise, the index's own figure, whatever its type.
  const Json* row_duration = nullptr;
  if (recording.row.is_object()) {
    auto it = recording.row.find("durationSeconds");
    if (it != recording.row.end()) row_duration = &*it;
  }
  summary["durationSeconds"] = row_duration != nullptr ? *row_duration : Json(0);
  summary["fileSizeBytes"] = recordingSize(recording.url);
  summary["hasVideo"] = false;
  summary["audioTrackCount"] = 0;
  summary["isDualTrack"] = false;
  summary["cachedAudioExport"] = cachedProductPath(locations, recording, "audioExportPath",
                                                   cachedAudioExportURL(locations, recording));
  summary["cachedTranscript"] = cachedProductPath(locations, recording, "transcriptPath",
                                                  cachedTranscriptURL(locations, recording));
  summary["video"] = nullptr;

  if (strict) {
    describeMedia(media, recording, strict, summary);
    return summary;
  }
  // One unreadable recording must not end a listing; its record says why and
  // keeps the values it had before the probe. Only failures (the tool's and
  // the platform's) are caught, not bugs.
  Json described = summary;
  try {
    describeMedia(media, recording, strict, described);
  } catch (const std::runtime_error& error) {
    summary["mediaError"] = error.what();
    return summary;
  }
  return described;
}

Json cachedProductPath(const Locations& locations, const Recording& recording,
                       const std::string& row_key, const std::string& cache_file) {
  if (fileExists(cache_file)) return cache_file;
  if (recording.row.is_object()) {
    auto it = recording.row.find(row_key);
    if (it != recording.row.end() && it->is_string()) {
      std::string noted = fileURLFromArgument(locations, it->get<std::string>());
      if (fileExists(noted)) return noted;
    }
  }
  return nullptr;
}

std::string codecString(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned char>((code >> shift) & 0xffu);
    // Control characters would make no readable name (and NUL ends C strings).
    if (byte < 0x20 || byte > 0x7e) return std::to_string(code);
    text.push_back(static_cast<char>(byte));
  }
  return text;
}

}  // namespace colloquo
