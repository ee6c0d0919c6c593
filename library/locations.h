// Where this run finds things: the home folder, the tool's data folder and
// recording index, and the current directory. Plain values, computed once at
// start-up by app/ and read by every part that turns a name into a path.
#ifndef COLLOQUO_LIBRARY_LOCATIONS_H_
#define COLLOQUO_LIBRARY_LOCATIONS_H_

#include <string>

namespace colloquo {

struct Locations {
  std::string homeDirectory;   // no trailing "/"
  std::string dataDirectory;   // home + "/Library/Application Support/Colloquo"
  std::string indexFileURL;    // dataDirectory + "/recordings.json"
  std::string currentDirectory;
};

// The locations of a run whose home is `home`: the data folder and index
// below it, and the process's current directory.
Locations makeLocations(const std::string& home);

// `path` as it stands when it is absolute, else `locations.currentDirectory`
// + "/" + `path`. When the run started without a current directory (it was
// removed, or may not be searched), the process's own is asked for again,
// and its absence fails with PlatformError("Current directory", reason).
std::string againstCurrentDirectory(const Locations& locations, const std::string& path);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_LOCATIONS_H_
