// Paths as users type them and as the index names them: fileURLFromArgument,
// the canonical identity of a location, and the cache names made of ids.
// They run in a small folder tree with the kinds of links real trees hold.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "library/cache_layout.h"
#include "library/locations.h"
#include "library/paths.h"

namespace colloquo {
namespace {

// Absolute, no empty, "." or ".." component.
bool isStandardAbsolute(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  size_t start = 1;
  // Each pass checks the component from `start` to the next slash or the end. For "/a//b" the
  // first pass takes "a" and moves start to 3, where the next slash also stands, so the part is
  // empty and the path is refused.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

// symlink() fails when the link already exists, so the tree can be built only once in a given
// scratch folder.
void makeLink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) fuzz::require(false, "symlink", link);
}

Locations sandboxLocations() {
  const std::string root = fuzz::scratchDirectory();
  const std::string cwd = root + "/cwd";
  // Parents come before their children, because mkdir makes one level at a time.
  for (const std::string& folder : {root + "/home", cwd, cwd + "/dir", cwd + "/dir/inner"})
    ::mkdir(folder.c_str(), 0700);
  fuzz::writeScratchFile("cwd/dir/file.mov", nullptr, 0);
  makeLink("dir", cwd + "/relative");
  makeLink(cwd + "/dir", cwd + "/absolute");
  // This link names itself, and the next two name each other, so following any of them never
  // reaches a file.
  makeLink("loop", cwd + "/loop");
  makeLink("ping", cwd + "/pong");
  makeLink("pong", cwd + "/ping");
  makeLink("missing/x", cwd + "/dangling");
  // A relative target counts from the folder that holds the link: from cwd/dir, ".." is cwd and
  // "../.." is the scratch root, above the working folder.
  makeLink("../..", cwd + "/dir/up");
  makeLink(".", cwd + "/dir/inner/self");
  makeLink("/", cwd + "/root");
  // canonicalPath takes relative paths against the process's own folder.
  if (::chdir(cwd.c_str()) != 0) fuzz::require(false, "chdir", cwd);
  Locations locations;
  locations.homeDirectory = root + "/home";
  locations.dataDirectory = root + "/home/data";
  locations.indexFileURL = locations.dataDirectory + "/recordings.json";
  locations.currentDirectory = cwd;
  return locations;
}

}  // namespace
}  // namespace colloquo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace colloquo;
  // Being static, the tree is built on the first input and shared by all later ones.
  static const Locations locations = sandboxLocations();
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string location = fileURLFromArgument(locations, text);
  fuzz::require(isStandardAbsolute(location), "location not standardized", location);
  fuzz::require(standardizePath(location) == location, "standardizing changed it", location);

  // The raw text goes in as well as the standardized location, so relative and empty paths must
  // also come out absolute.
  for (const std::string& path : {location, text}) {
    const std::string canonical = canonicalPath(path);
    fuzz::require(isStandardAbsolute(canonical), "canonical path not standardized", canonical);
  }

  // The id here is arbitrary bytes, yet the stem must stay a single file name; a NUL in it would
  // cut the name short in system calls.
  const std::string stem = cacheStem(locations, text);
  fuzz::require(!stem.empty() && stem.find('/') == std::string::npos && stem != "." &&
                    stem != ".." && stem.find('\0') == std::string::npos,
                "cache name leaves its folder", stem);
  return 0;
}
