// Finding recordings (index entries plus folder scans) and resolving the
// <id|latest|path> argument of the commands.
#ifndef COLLOQUO_LIBRARY_DISCOVERY_H_
#define COLLOQUO_LIBRARY_DISCOVERY_H_

#include <optional>
#include <string>
#include <vector>

#include "library/locations.h"
#include "library/recording.h"

namespace colloquo {

class PreferenceStore;

// Index entries first, then the scan folders (the one `dir`, or saveDirectory,
// ~/Desktop, ~/Movies/Colloquo), one level deep, each file once by canonical
// path; sorted newest first, ties by id. saveDirectory is read from
// `recorder_defaults` only when no `dir` is given. A file without an index
// date is dated by recordedDate with `embedded_date`. Writes "Cannot scan
// ..." warnings. Fails only when the index file cannot be read.
std::vector<Recording> discoverRecordings(const Locations& locations,
                                          PreferenceStore& recorder_defaults,
                                          const std::optional<std::string>& dir,
                                          const EmbeddedDateReader& embedded_date);

// "latest", an existing path, or an id (case-insensitive). Fails with
// "Recording not found: <arg>. Use list or supply an existing local file path."
// or "Recording file is missing: <path>".
Recording resolveRecording(const Locations& locations, PreferenceStore& recorder_defaults,
                           const std::string& argument, const EmbeddedDateReader& embedded_date);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_DISCOVERY_H_
