// The list and info commands: recordings from discovery or resolution,
// described by their summary maps, rendered as a table, key/value lines or
// JSON.
#ifndef COLLOQUO_APP_LIST_INFO_H_
#define COLLOQUO_APP_LIST_INFO_H_

#include <map>
#include <string>
#include <vector>

#include "app/output.h"
#include "library/json.h"
#include "library/locations.h"

namespace colloquo {

class MediaFramework;
class PreferenceStore;

// list: "--limit" (0 to 10000, checked before anything is read) and "--dir"
// from `values`. Summaries are built one recording at a time in discovery
// order, tolerating media errors; nothing is returned before all are built.
CommandOutput listCommand(const Locations& locations, PreferenceStore& recorder_defaults,
                          MediaFramework& media, const std::map<std::string, std::string>& values,
                          bool json);

// info: resolves `argument` and builds its detailed summary; any failure
// (resolution, probe) ends the command.
CommandOutput infoCommand(const Locations& locations, PreferenceStore& recorder_defaults,
                          MediaFramework& media, const std::string& argument, bool json);

// The list table: the header "ID\tCREATED\tDURATION\tAUDIO\tVIDEO\tFILE" and
// one tab-separated line per summary, every line ending in a line feed. Cells
// are not padded; control characters in them are escaped (displayText), so a
// row is always one line of six cells.
std::string listTable(const std::vector<Json>& summaries);

// One "key: value" line per key of `summary`, keys in byte order, control
// characters escaped (displayText).
std::string infoLines(const Json& summary);

}  // namespace colloquo

#endif  // COLLOQUO_APP_LIST_INFO_H_
