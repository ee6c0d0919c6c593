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

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_LOCATIONS_H_
