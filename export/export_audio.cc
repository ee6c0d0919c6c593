#include "export/export_audio.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "export/composition.h"
#include "library/cache_layout.h"
#include "library/errors.h"
#include "library/index_update.h"
#include "library/locations.h"
#include "library/package.h"
#include "library/paths.h"
#include "library/pending_outputs.h"
#include "library/progress.h"
#include "media/probe.h"

namespace colloquo {
namespace {

// A cached export within this many seconds of the recording is current.
constexpr double kCacheDurationTolerance = 0.25;

std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<AudioSource> selectSources(const std::vector<AudioSource>& sources,
                                       TrackChoice track) {
  if (track == TrackChoice::mixed) return sources;
  std::vector<AudioSource> selected;
  for (const AudioSource& source : sources) {
    if (source.role == trackName(track)) selected.push_back(source);
  }
  return selected;
}

// An earlier export at `path` that can stand for a new one: one audio track
// lasting as long as the recording. A file that exists but cannot be probed
// ends the command with the probe's error.
bool isReusableExport(MediaFramework& media, const std::string& path, double duration_seconds) {
  if (recordingSize(path) <= 0) return false;
  MediaFacts facts = loadMedia(media, path);
  return facts.audioTracks.size() == 1 &&
         std::fabs(facts.durationSeconds - duration_seconds) < kCacheDurationTolerance;
}

}  // namespace

std::string_view trackName(TrackChoice track) {
  switch (track) {
    case TrackChoice::system: return "system";
    case TrackChoice::mic: return "mic";
    case TrackChoice::mixed: break;
  }
  return "mixed";
}

std::string exportAudio(const Locations& locations, MediaFramework& media,
                        const Recording& recording, TrackChoice track,
                        const std::optional<std::string>& output, bool force,
                        const std::optional<PartRequest>& part) {
  // Parts are made to be shared, each its own file: the cache keeps only
  // whole recordings.
  if (part && !output) {
    throw CLIError("A part of a recording is not cached: add --out <file.m4a> to say where it "
                   "goes.");
  }
  const std::string name(trackName(track));
  const std::string destination =
      output ? *output
             : appendPath(locations.dataDirectory,
                          "exports/" + cacheStem(locations, recording.id) + "-" + name + ".m4a");
  refuseProtectedPath(destination);
  if (asciiLower(pathExtension(destination)) != "m4a") {
    throw CLIError("Audio output must have the .m4a extension.");
  }
  const std::string canonical_source = canonicalPath(recording.url);
  // Where the destination leads, checked before the work and again at the
  // moment a file named with --out is replaced (a link to the recording may
  // have appeared there meanwhile).
  const auto checkPlace = [&] {
    refuseProtectedPath(destination);
    const std::string canonical_destination = canonicalPath(destination);
    if (canonical_destination == canonical_source) {
      throw CLIError("Output must not overwrite the source recording.");
    }
    if (isRecorderPackage(recording.url) &&
        canonical_destination.rfind(canonical_source + "/", 0) == 0) {
      throw CLIError("Output must not modify the source package.");
    }
  };
  checkPlace();

  AudioSourceSet set = loadAudioSources(media, recording.url);
  const std::vector<AudioSource> selected = selectSources(set.sources, track);
  if (selected.empty()) {
    throw CLIError("No " + name + " audio track is available (source has " +
                   std::to_string(set.sources.size()) + ").");
  }
  std::optional<Part> range;
  if (part) range = partWithin(*part, set.durationSeconds);

  // A file the user names that is not media (notes, a document) is not
  // replaced without --force: the probe's error ends the command first.
  const auto checkNamedFile = [&] {
    if (!force && recordingSize(destination) > 0) loadMedia(media, destination);
  };
  if (output) checkNamedFile();

  // Only the tool's own cache file is reused. A file the user names with
  // --out may hold anything (another track, another recording) and is
  // always written afresh.
  if (!force && !output && isReusableExport(media, destination, set.durationSeconds)) {
    return destination;
  }

  ExportSession session = makeExportSession(composeAudio(selected, set.durationSeconds));
  if (range) session.timeRange = TimeRange{range->from, range->to - range->from};
  {
    // No start-up sweep looks into a folder named with --out: the next run
    // learns of this export from its record should the run be killed.
    std::optional<PendingOutput> pending;
    if (output) pending.emplace(locations.dataDirectory, deletingLastPathComponent(destination));
    ProgressLine line("Exporting audio");
    // What the user named may have changed during the export: the same
    // rules hold at the moment it is replaced.
    std::function<void()> recheck;
    if (output) {
      recheck = [&] {
        checkPlace();
        checkNamedFile();
      };
    }
    runExport(media, session, destination, [&line](double fraction) { line.fraction(fraction); },
              recheck);
  }

  if (!output && track == TrackChoice::mixed) {
    recordProductInIndex(locations, recording, "audioExportPath", destination);
  }
  return destination;
}

Json exportedAudioDocument(MediaFramework& media, const Recording& recording, TrackChoice track,
                           const std::string& path) {
  AudioSourceSet sources = loadAudioSources(media, recording.url);
  MediaFacts exported = loadMedia(media, path);
  return Json{
      {"id", recording.id},
      {"track", trackName(track)},
      {"outputPath", path},
      {"durationSeconds", exported.durationSeconds},
      {"fileSizeBytes", recordingSize(path)},
      {"isDualTrack", hasSystemAndMic(sources.sources)},
  };
}

}  // namespace colloquo
