// Mixing chosen audio tracks on the recording's time line and exporting them
// to M4A through a hidden temporary file, so a destination is either the old
// file or the complete new one.
#ifndef COLLOQUO_EXPORT_COMPOSITION_H_
#define COLLOQUO_EXPORT_COMPOSITION_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/media_framework.h"
#include "media/probe.h"

namespace colloquo {

// Each source at its own time, clipped to [0, duration), at volume 1/N where
// N counts every selected source; padded with silence to `duration_seconds`.
AudioComposition composeAudio(const std::vector<AudioSource>& sources,
                              double duration_seconds);

// A prepared export: a composition and, optionally, the range of its time
// line to write (output then starts at the range's start).
struct ExportSession {
  AudioComposition composition;
  std::optional<TimeRange> timeRange;
};

ExportSession makeExportSession(const AudioComposition& composition);

// The part of `composition` inside `range` of its time line, moved to start
// at 0; the range is cut at the composition's end. runExport uses it for a
// session's timeRange.
AudioComposition compositionInRange(const AudioComposition& composition,
                                    const TimeRange& range);

// Encodes `session` into a temporary file beside `destination` (without a
// name where the file system allows, else ".colloquo-" + UUID + ".m4a"), sets
// 0600 and puts it in place of `destination` in one step. Refuses protected
// paths and creates the parent folder privately. The temporary file is
// removed on every failure; a failure of the encoder names `destination`
// when the file has no name of its own. With `check`, the file at
// `destination` is checked again at the moment it is replaced
// (TemporaryFile::commitChecked): a refusal there leaves it as it was.
void runExport(MediaFramework& media, const ExportSession& session,
               const std::string& destination,
               const ProgressCallback& progress = nullptr,
               const std::function<void()>& check = nullptr);

}  // namespace colloquo

#endif  // COLLOQUO_EXPORT_COMPOSITION_H_
