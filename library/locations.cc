#include "library/locations.h"

#include <string>

#include "library/current_directory.h"
#include "library/errors.h"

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

std::string againstCurrentDirectory(const Locations& locations, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  const std::string base =
      locations.currentDirectory.empty() ? processCurrentDirectory() : locations.currentDirectory;
  return base + "/" + path;
}

}  // namespace colloquo
