#include "export/composition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <utility>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/paths.h"
#include "library/safe_writes.h"
#include "library/temporary_files.h"

namespace colloquo {
namespace {

// Media times are kept at 1/600 s, so the clip window ends where the
// recording's duration does at that precision.
constexpr double kTimescale = 600.0;

double onTimescale(double seconds) { return std::round(seconds * kTimescale) / kTimescale; }

}  // namespace

AudioComposition composeAudio(const std::vector<AudioSource>& sources,
                              double duration_seconds) {
  AudioComposition composition;
  const double window_end =
      std::isfinite(duration_seconds) && duration_seconds > 0 ? onTimescale(duration_seconds) : 0.0;
  composition.durationSeconds = window_end;
  if (sources.empty()) return composition;
  // Every selected source takes its share, even one that turns out to hold
  // nothing inside the window, so the others keep the same level.
  const float volume = 1.0f / static_cast<float>(sources.size());
  for (const AudioSource& source : sources) {
    const TimeRange& range = source.track.timeRange;
    const double start = std::isfinite(range.start) ? range.start : 0.0;
    // A track whose length is unknown is taken to run to the window's end.
    const double end = std::isfinite(range.duration) ? start + range.duration : window_end;
    const double clipped_start = std::max(start, 0.0);
    const double clipped_end = std::min(end, window_end);
    if (!(clipped_end - clipped_start > 0)) continue;
    AudioPlacement placement;
    placement.track = source.track;
    placement.sourceStart = clipped_start;
    placement.duration = clipped_end - clipped_start;
    placement.at = clipped_start;  // every track keeps its place on the time line
    placement.volume = volume;
    composition.placements.push_back(std::move(placement));
  }
  return composition;
}

AudioComposition compositionInRange(const AudioComposition& composition, const TimeRange& range) {
  AudioComposition part;
  const double start = std::isfinite(range.start) ? std::max(range.start, 0.0) : 0.0;
  const double end = std::min(range.end(), composition.durationSeconds);
  part.durationSeconds = end > start ? end - start : 0.0;
  for (const AudioPlacement& placement : composition.placements) {
    const double from = std::max(placement.at, start);
    const double until = std::min(placement.at + placement.duration, end);
    if (!(until - from > 0)) continue;
    AudioPlacement piece = placement;
    piece.sourceStart = placement.sourceStart + (from - placement.at);
    piece.duration = until - from;
    piece.at = from - start;
    part.placements.push_back(std::move(piece));
  }
  return part;
}

ExportSession makeExportSession(const AudioComposition& composition) {
  ExportSession session;
  session.composition = composition;
  return session;
}

void runExport(MediaFramework& media, const ExportSession& session,
               const std::string& destination, const ProgressCallback& progress,
               const std::function<void()>& check) {
  refuseProtectedPath(destination);
  const std::string folder = deletingLastPathComponent(destination);
  ensurePrivateDirectory(folder);

  // What an export killed outright left in this folder goes now (where the
  // file system could not give the export a file without a name).
  removeAbandonedTemporaries(folder, SweptEntries::kFiles);
  // Made before the export starts: without a name where the file system
  // allows, so that not even a kill leaves anything, else under a hidden
  // name the interruption handler knows for the whole export.
  TemporaryFile temporary(folder, TemporaryUse::kExport);
  try {
    if (session.timeRange) {
      media.exportM4A(compositionInRange(session.composition, *session.timeRange),
                      temporary.path(), progress);
    } else {
      media.exportM4A(session.composition, temporary.path(), progress);
    }
  } catch (const PlatformError& error) {
    // A file without a name is reached through /proc, which tells the user
    // nothing: the failure names the file being made.
    const std::string description = error.what();
    if (temporary.named() || description.rfind(temporary.path() + ": ", 0) != 0) throw;
    throw PlatformError(destination + description.substr(temporary.path().size()));
  }
  // The export is on disk before it replaces the old file.
  temporary.sync(destination);
  if (::fchmod(temporary.fd(), 0600) != 0) throw errnoError(destination, errno);
  // One step: readers see the old file or the complete new one, never a
  // partial export.
  if (check) {
    temporary.commitChecked(destination, check);
  } else {
    temporary.commitTo(destination);
  }
}

}  // namespace colloquo
