/*
 * Finds the system and microphone audio inside a recorder package and measures the bytes a
 * recording takes. For the audio, the package's files are listed once in sorted order, the format
 * is read from info.json, and both go to packageMember for each base name. A failed listing
 * throws, while an unusable info.json only leaves the format unset. Sizing walks the tree on its
 * own and treats links differently: the listing accepts links to regular files, the walk does not
 * count them.
 */
#include "library/package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/json.h"
#include "library/paths.h"
#include "library/utf8.h"

namespace colloquo {
namespace {

// The package's regular files (symbolic links to regular files included),
// hidden ones too, as full paths sorted by name.
std::vector<std::string> listMembers(const std::string& package_path) {
  std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(package_path.c_str()));
  if (!directory) throw errnoError(package_path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0) throw errnoError(package_path, errno);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    // Flag 0 follows links, so a link to a regular file counts as one. An entry that cannot be
    // examined, such as a dangling link, is skipped and does not fail the listing.
    if (::fstatat(::dirfd(directory.get()), entry->d_name, &info, 0) != 0) continue;
    if (S_ISREG(info.st_mode)) names.push_back(name);
  }
  // packageMember takes the first match, so this order decides between candidates, whatever order
  // the file system lists them in. It compares bytes: "MIC.WAV" comes before "mic.m4a".
  std::sort(names.begin(), names.end());
  std::vector<std::string> members;
  members.reserve(names.size());
  for (const auto& name : names) members.push_back(appendPath(package_path, name));
  return members;
}

// The "format" of info.json, lower-cased; nothing on any problem with the file.
std::optional<std::string> readFormat(const std::string& package_path) {
  std::string info_path = appendPath(package_path, "info.json");
  try {
    Json info = parseJSON(readFileBytes(info_path), info_path);
    if (!info.is_object()) return std::nullopt;
    auto format = info.find("format");
    if (format == info.end() || !format->is_string()) return std::nullopt;
    return lowercased(format->get<std::string>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Every regular file inside a package, at any depth and hidden ones included.
// Links are neither counted nor followed; what cannot be read is left out.
int64_t packageSize(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error);
  if (error) return 0;
  int64_t total = 0;
  // An error in the middle of the walk ends it, and the bytes added so far are returned.
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    struct stat info;
    // lstat looks at a link itself, which is not a regular file and so adds nothing.
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    if (S_ISREG(info.st_mode)) total += static_cast<int64_t>(info.st_size);
  }
  return total;
}

}  // namespace

bool isRecorderPackage(const std::string& path) {
  return lowercased(pathExtension(path)) == "vpk" && isDirectory(path);
}

int64_t recordingSize(const std::string& path) {
  if (isRecorderPackage(path)) return packageSize(path);
  // The file a link names, not the link.
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<int64_t>(info.st_size);
}

VPKPackage readPackage(const std::string& package_path) {
  std::vector<std::string> members = listMembers(package_path);
  std::optional<std::string> format = readFormat(package_path);
  VPKPackage package;
  package.system = packageMember("sys", format, members);
  package.mic = packageMember("mic", format, members);
  return package;
}

std::optional<std::string> packageMember(const std::string& base_name,
                                         const std::optional<std::string>& format,
                                         const std::vector<std::string>& members) {
  if (format) {
    // Only the member's name is lower-cased for the comparison, so `base_name` and `format` must
    // already be in lower case; readFormat sees to the latter.
    const std::string wanted = base_name + "." + *format;
    for (const auto& member : members) {
      if (lowercased(lastPathComponent(member)) == wanted) return member;
    }
  }
  // Reached without a format and also when no file has the named one: with "wav" in info.json but
  // only sys.m4a present, sys.m4a is still found here.
  for (const auto& member : members) {
    std::string name = lastPathComponent(member);
    std::string extension = pathExtension(name);
    if (extension.empty()) continue;
    // Drops the extension and its dot: "mic.backup.m4a" has 14 characters, less 3 and 1 leaves
    // "mic.backup", which is not "mic".
    std::string stem = name.substr(0, name.size() - extension.size() - 1);
    if (lowercased(stem) == base_name) return member;
  }
  return std::nullopt;
}

}  // namespace colloquo
