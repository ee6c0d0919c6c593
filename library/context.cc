/*
 * Derives a Context's paths from the home directory, trimming its trailing slashes before the data
 * and index paths are built from it.
 */
#include "library/context.h"

#include <unistd.h>

#include <string>

namespace colloquo {

Context makeContext(const std::string& home) {
  Context ctx;
  ctx.homeDirectory = home;
  while (ctx.homeDirectory.size() > 1 && ctx.homeDirectory.back() == '/') ctx.homeDirectory.pop_back();
  // A home of "/" contributes nothing, so the path starts with one slash.
  ctx.dataDirectory = (ctx.homeDirectory == "/" ? "" : ctx.homeDirectory) +
                      "/Library/Application Support/Colloquo";
  ctx.indexFileURL = ctx.dataDirectory + "/recordings.json";
  char buffer[8192];
  if (::getcwd(buffer, sizeof buffer) != nullptr) ctx.currentDirectory = buffer;
  else ctx.currentDirectory = "/";
  return ctx;
}

}  // namespace colloquo
