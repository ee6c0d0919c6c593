#include "media/probe.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/errors.h"
#include "library/package.h"

namespace colloquo {
namespace {

// Roles of an ordinary file's audio tracks, by position.
const char* roleAtPosition(size_t position) {
  if (position == 0) return "system";
  if (position == 1) return "mic";
  return "other";
}

// A container may state a duration after the end of its tracks, but never by
// much: a recording's tracks run to its end. A header that states far more
// (a forged or damaged movie header claiming days for seconds of sound)
// would have an export padded with that much silence, so the sources last
// until the latest end of any track, audio or video, plus this allowance.
constexpr double kDurationAllowanceSeconds = 1.0;

double plausibleDuration(const MediaFacts& facts) {
  double extent = 0;
  for (const auto* tracks : {&facts.audioTracks, &facts.videoTracks}) {
    for (const MediaTrack& track : *tracks) {
      const double end = track.timeRange.end();
      if (std::isfinite(end)) extent = std::max(extent, end);
    }
  }
  // Nothing known about the tracks' ends: the container is all there is.
  if (!(extent > 0)) return facts.durationSeconds;
  return std::min(facts.durationSeconds, extent + kDurationAllowanceSeconds);
}

AudioSourceSet packageSources(MediaFramework& media, const std::string& path) {
  VPKPackage package = readPackage(path);
  const std::pair<const char*, const std::optional<std::string>*> members[] = {
      {"system", &package.system}, {"mic", &package.mic}};
  AudioSourceSet set;
  for (const auto& [role, file] : members) {
    if (!file->has_value()) continue;
    MediaFacts facts = loadMedia(media, **file);
    if (facts.audioTracks.empty()) {
      throw CLIError(std::string("VPK ") + role + " file has no audio track");
    }
    set.sources.push_back({facts.audioTracks.front(), role});
    set.durationSeconds = std::max(set.durationSeconds, plausibleDuration(facts));
    set.assets.push_back(std::move(facts.asset));
  }
  return set;
}

}  // namespace

MediaFacts loadMedia(MediaFramework& media, const std::string& path) {
  MediaAsset asset = media.open(path);
  const double duration = asset.durationSeconds;
  // Negative zero compares equal to zero and is accepted with it.
  if (!std::isfinite(duration) || duration < 0) {
    throw CLIError("Invalid media duration: " + path);
  }
  MediaFacts facts;
  facts.audioTracks = asset.audioTracks;
  facts.videoTracks = asset.videoTracks;
  facts.durationSeconds = duration;
  facts.asset = std::move(asset);
  return facts;
}

AudioSourceSet loadAudioSources(MediaFramework& media, const std::string& path) {
  if (isRecorderPackage(path)) return packageSources(media, path);
  MediaFacts facts = loadMedia(media, path);
  AudioSourceSet set;
  for (size_t i = 0; i < facts.audioTracks.size(); ++i) {
    set.sources.push_back({facts.audioTracks[i], roleAtPosition(i)});
  }
  set.durationSeconds = plausibleDuration(facts);
  set.assets.push_back(std::move(facts.asset));
  return set;
}

EmbeddedDateReader containerDateReader(MediaFramework& media) {
  return [&media](const std::string& path) -> std::optional<std::string> {
    try {
      std::vector<std::string> files = {path};
      if (isRecorderPackage(path)) {
        VPKPackage package = readPackage(path);
        files.clear();
        for (const auto* member : {&package.system, &package.mic}) {
          if (*member) files.push_back(**member);
        }
      }
      for (const std::string& file : files) {
        MediaAsset asset = media.open(file);
        if (!asset.creationTime.empty()) return asset.creationTime;
      }
    } catch (const std::exception&) {
      // A file that cannot be read has no date of its own; its file dates
      // serve, and the summary tells what is wrong with it.
    }
    return std::nullopt;
  };
}

bool hasSystemAndMic(const std::vector<AudioSource>& sources) {
  auto has = [&](const char* role) {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const AudioSource& source) { return source.role == role; });
  };
  return has("system") && has("mic");
}

}  // namespace colloquo
