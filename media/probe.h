// What a recording holds: its duration, tracks and audio sources with roles.
#ifndef COLLOQUO_MEDIA_PROBE_H_
#define COLLOQUO_MEDIA_PROBE_H_

#include <string>
#include <vector>

#include "library/recording.h"
#include "media/media_framework.h"

namespace colloquo {

// One opened media file; the asset owns its tracks.
struct MediaFacts {
  MediaAsset asset;
  std::vector<MediaTrack> audioTracks;
  std::vector<MediaTrack> videoTracks;
  double durationSeconds = 0;  // finite and not negative
};

struct AudioSource {
  MediaTrack track;
  std::string role;  // "system", "mic" or "other"
};

struct AudioSourceSet {
  std::vector<AudioSource> sources;
  std::vector<MediaAsset> assets;
  // The recording's duration, but never more than a second past the latest
  // end of any track of a file (audio or video) whose track ends are known.
  double durationSeconds = 0;
};

// Fails with the framework's error, or CLIError "Invalid media duration: " + path.
MediaFacts loadMedia(MediaFramework& media, const std::string& path);

// Packages: first audio track of the sys file ("system") then of the mic file
// ("mic"); a member without audio fails with "VPK <role> file has no audio
// track". Ordinary files: audio tracks by position ("system", "mic", "other").
AudioSourceSet loadAudioSources(MediaFramework& media, const std::string& path);

bool hasSystemAndMic(const std::vector<AudioSource>& sources);

// Reads the creation time a recording's container holds (for a package, its
// system file's, else its microphone file's), for discovery to prefer over
// the file system's dates, which a copy renews. Gives nothing, never fails,
// when the file cannot be opened or holds no such time. `media` must outlive
// the reader.
EmbeddedDateReader containerDateReader(MediaFramework& media);

}  // namespace colloquo

#endif  // COLLOQUO_MEDIA_PROBE_H_
