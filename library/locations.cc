#include "library/locations.h"

#include <string>

#include "library/errors.h"
#include "library/current_directory.h"

namespace colloquo {

Locations makeLocations(const std::string& home) {
  Locations locations;
  locations.homeDirectory = home;
  while (locations.homeDirectory.size() > 1 && locations.homeDirectory.back() == '/')
    locations.homeDirectory.pop_back();
  locations.dataDirectory = (locations.homeDirectory == "/" ? "" : locations.homeDirectory) +
                            "/Library/Application Support/Colloquo";
  locations.indexFileURL = locations.dataDirectory + "/recordings.json";
  // Left empty when the current directory cannot be had: only a relative
  // path needs it, and resolving one then fails with the reason.
  try {
    locations.currentDirectory = processCurrentDirectory();
  } catch (const PlatformError&) {
  }
  return locations;
}

}  // namespace colloquo
