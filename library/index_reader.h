// The recorder's index file recordings.json, read only.
#ifndef COLLOQUO_LIBRARY_INDEX_READER_H_
#define COLLOQUO_LIBRARY_INDEX_READER_H_

#include <optional>
#include <string>
#include <vector>

#include "library/json.h"
#include "library/locations.h"
#include "library/recording.h"

namespace colloquo {

// The entries of locations.indexFileURL in file order; empty when the file is
// missing. Fails with the read or parse error, or with CLIError
// "recordings.json must be a JSON array; it has been left unchanged." when the
// top level is not an array of objects.
std::vector<Json> readRecordingIndex(const Locations& locations);

// Never fails: id from entry "id" text or pathRecordingId(location); created
// from "createdAt", else recordedDate(location, embedded_date).
Recording recordingFromIndexEntry(const std::string& location, const Json& entry,
                                  const EmbeddedDateReader& embedded_date);

// When a file with no index date was recorded, as well as the platform can
// tell. A copy or a restore gives a file a new birth time (and, without -p, a
// new modification time), so: the creation time the file's container holds,
// when it is an ISO 8601 date from 1990-01-01 up to now (a malformed, earlier
// or future one is a damaged header, not a date); else the earlier of the
// file's birth time and modification time; else kDistantPast.
double recordedDate(const std::string& location, const EmbeddedDateReader& embedded_date);

// A number counts seconds from 2001-01-01T00:00:00Z; a text is ISO 8601
// ("YYYY-MM-DDTHH:MM:SS" + "Z" or "+HH:MM", optionally with a fraction).
// Anything else gives nothing. `value` may be null (absent key).
std::optional<double> parseCreatedAt(const Json* value);

// ISO 8601 in UTC with whole seconds and "Z", e.g. "2025-03-01T09:30:00Z".
std::string formatISO8601(double reference_seconds);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_INDEX_READER_H_
