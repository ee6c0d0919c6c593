// The export-audio command: which audio an export holds, the cached export's
// reuse, and the JSON document it reports.
#ifndef COLLOQUO_EXPORT_EXPORT_AUDIO_H_
#define COLLOQUO_EXPORT_EXPORT_AUDIO_H_

#include <optional>
#include <string>
#include <string_view>

#include "library/clock.h"
#include "library/json.h"
#include "library/locations.h"
#include "library/recording.h"

namespace colloquo {

class MediaFramework;

// Which audio an export holds: every track mixed, or one side only.
enum class TrackChoice { mixed, system, mic };

// "mixed", "system" or "mic": the audio source role a one-side export takes,
// and the track's part of the cache file name.
std::string_view trackName(TrackChoice track);

// The export-audio command body: checks, cache reuse, export, index note.
// Returns the output file's path. With `part` (--from/--to), only that part
// of the recording's time line is exported, starting at 0; a part is never
// cached, so it needs `output` (else CLIError("A part of a recording is not
// cached: add --out <file.m4a> to say where it goes.")), and its range is
// checked against the recording (partWithin) before anything is written.
std::string exportAudio(const Locations& locations, MediaFramework& media,
                        const Recording& recording, TrackChoice track,
                        const std::optional<std::string>& output, bool force,
                        const std::optional<PartRequest>& part = std::nullopt);

// The export-audio JSON document for `path`, the file exportAudio wrote from
// `recording`: {id, track, outputPath, durationSeconds, fileSizeBytes,
// isDualTrack}. The recording and the written file are probed again: a
// failure here fails the command, but the written file stays.
Json exportedAudioDocument(MediaFramework& media, const Recording& recording, TrackChoice track,
                           const std::string& path);

}  // namespace colloquo

#endif  // COLLOQUO_EXPORT_EXPORT_AUDIO_H_
