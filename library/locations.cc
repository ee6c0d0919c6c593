#include "library/locations.h"

#include <string>

#include "library/errors.h"
#include "library/current_directory.h"

namespace colloquo {

Locations makeLocations(const std::string& home) {
  Locations ctx;
  ctx.homeDirectory = home;
  while (ctx.homeDirectory.size() > 1 && ctx.homeDirectory.back() == '/') ctx.homeDirectory.pop_back();
  ctx.dataDirectory = (ctx.homeDirectory == "/" ? "" : ctx.homeDirectory) +
                      "/Library/Application Support/Colloquo";
  ctx.indexFileURL = ctx.dataDirectory + "/recordings.json";
  // Left empty when the current directory cannot be had: only a relative
  // path needs it, and resolving one then fails with the reason.
  try {
    ctx.currentDirectory = processCurrentDirectory();
  } catch (const PlatformError&) {
  }
  return ctx;
}

}  // namespace colloquo
