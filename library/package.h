// The recorder's package: a directory "*.vpk" holding "sys.*" and "mic.*"
// audio files and an optional info.json naming their format.
#ifndef COLLOQUO_LIBRARY_PACKAGE_H_
#define COLLOQUO_LIBRARY_PACKAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace colloquo {

struct VPKPackage {
  std::optional<std::string> system;
  std::optional<std::string> mic;
};

// True when the extension, lower-cased, is "vpk" and a directory exists there.
bool isRecorderPackage(const std::string& path);

// The bytes a recording takes: for a package, the sum of its regular files at
// any depth, hidden ones included (links neither counted nor followed);
// otherwise the size of the file, or of the file a link names. 0 when
// unreadable. Never fails.
int64_t recordingSize(const std::string& path);

// Fails with PlatformError only when the directory cannot be listed.
VPKPackage readPackage(const std::string& package_path);

// `members`: full paths of the package's regular files, sorted by name.
std::optional<std::string> packageMember(const std::string& base_name,
                                         const std::optional<std::string>& format,
                                         const std::vector<std::string>& members);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_PACKAGE_H_
