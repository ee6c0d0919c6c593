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
               const std::string& destination, const ProgressCallback& progress) {
  refuseProtectedPath(destination);
  const std::string folder = deletingLastPathComponent(destination);
  ensurePrivateDirectory(folder);

  // What an export killed outright left in this folder goes now: nothing
  // else would ever look into a folder named with --out.
  removeAbandonedTemporaries(folder, SweptEntries::kFiles);
  // Made before the export starts, so the hidden name is known to the
  // interruption handler for the whole export.
  TemporaryFile temporary(folder, TemporaryUse::kExport);
  if (session.timeRange) {
    media.exportM4A(compositionInRange(session.composition, *session.timeRange),
                    temporary.path(), progress);
  } else {
    media.exportM4A(session.composition, temporary.path(), progress);
  }
  // The export is on disk before its name replaces the old file.
  temporary.sync(temporary.path());
  if (::chmod(temporary.path().c_str(), 0600) != 0) throw errnoError(temporary.path(), errno);
  // rename(2) swaps the name over in one step: readers see the old file or
  // the complete new one, never a partial export.
  temporary.commitTo(destination);
}

}  // namespace colloquo
