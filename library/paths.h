// How typed paths become locations, how locations are compared, the
// protected system folders no write may touch, and small path helpers.
#ifndef COLLOQUO_LIBRARY_PATHS_H_
#define COLLOQUO_LIBRARY_PATHS_H_

#include <string>
#include <unordered_map>
#include <vector>

namespace colloquo {

struct Locations;

// A "file://" URL (percent-escapes decoded) or a path with "~" or "~user"
// expanded; relative paths are taken against locations.currentDirectory. The result
// is absolute and standardized ("." and ".." segments and repeated "/"
// removed) without touching symbolic links or needing the file to exist.
std::string fileURLFromArgument(const Locations& locations, const std::string& text);

// Removes "." and ".." segments and repeated separators of an absolute path.
std::string standardizePath(const std::string& absolute_path);

// The identity key of a location: standardized, then symbolic links resolved
// as far as the path exists (the missing tail is appended as it stands).
std::string canonicalPath(const std::string& path);

// canonicalPath of many files in a few folders: each folder is resolved once
// and remembered, then only the file's own name is looked at (one lstat),
// where canonicalPath looks at every component of every path. The result is
// canonicalPath's; a name that is a link or missing takes canonicalPath's
// full walk. For one pass over a listing: folders are not looked at again.
class CanonicalPaths {
 public:
  std::string of(const std::string& path);

 private:
  std::unordered_map<std::string, std::string> folders_;
};

// Fails with CLIError("Refusing to write into protected system path: " + P)
// when the canonical path P is, or lies below, /System, /usr, /bin, /sbin or
// /Applications.
void refuseProtectedPath(const std::string& path);

// $TMPDIR, else /tmp, made absolute and standardized: where work folders go.
std::string temporaryDirectory(const Locations& locations);

// Small file-system helpers shared by the commands.
bool fileExists(const std::string& path);            // anything at path (stat)
bool isDirectory(const std::string& path);           // follows symlinks
std::string lastPathComponent(const std::string& path);
std::string deletingLastPathComponent(const std::string& path);
std::string pathExtension(const std::string& path);  // without the dot; "" if none
std::string appendPath(const std::string& directory, const std::string& relative);
// The non-empty components of `path` between its "/" separators, in order.
std::vector<std::string> pathComponents(const std::string& path);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_PATHS_H_
