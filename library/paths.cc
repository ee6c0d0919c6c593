#include "library/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "library/current_directory.h"
#include "library/errors.h"
#include "library/locations.h"

namespace colloquo {
namespace {

constexpr const char* kProtectedDirectories[] = {"/System", "/usr", "/bin", "/sbin",
                                                 "/Applications"};
// Symbolic links followed while resolving one path; more means a loop.
constexpr int kMaxSymlinkHops = 40;

std::string joinAbsolute(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string path;
  for (const auto& part : parts) path += "/" + part;
  return path;
}

// Applies one component of a path textually: "." stays, ".." climbs (never
// above the root of an absolute path).
void pushComponent(std::vector<std::string>& parts, const std::string& part, bool absolute) {
  if (part.empty() || part == ".") return;
  if (part == "..") {
    if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
      return;
    }
    if (absolute) return;
  }
  parts.push_back(part);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a "file://" URL, percent-escapes decoded; nothing when the text
// does not read as a local file URL.
std::optional<std::string> pathFromFileURL(const std::string& text) {
  const std::string scheme = "file://";
  std::string rest = text.substr(scheme.size());
  size_t end = rest.find_first_of("?#");
  if (end != std::string::npos) rest.resize(end);
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string encoded = rest.substr(slash);
  std::string path;
  for (size_t i = 0; i < encoded.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(encoded[i]);
    // Characters a URL cannot hold unescaped make the text no URL at all.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}')
      return std::nullopt;
    if (c == '%') {
      if (i + 2 >= encoded.size()) return std::nullopt;
      int high = hexValue(encoded[i + 1]);
      int low = hexValue(encoded[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      char decoded = static_cast<char>(high * 16 + low);
      if (decoded == '\0') return std::nullopt;  // no path can hold a NUL
      path += decoded;
      i += 2;
    } else {
      path += static_cast<char>(c);
    }
  }
  return path;
}

// "~" and "~user" at the start of a path, as a shell would expand them; an
// unknown user leaves the text as it is.
std::string expandTilde(const Locations& locations, const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  size_t slash = text.find('/');
  std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : text.substr(slash);
  if (user.empty()) return locations.homeDirectory + rest;
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr)
    return text;
  std::string home = found->pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + rest;
}

}  // namespace

std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string standardizePath(const std::string& absolute_path) {
  bool absolute = !absolute_path.empty() && absolute_path[0] == '/';
  std::vector<std::string> parts;
  for (const auto& part : pathComponents(absolute_path)) pushComponent(parts, part, absolute);
  if (absolute) return joinAbsolute(parts);
  std::string path;
  for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
  return path;
}

std::string fileURLFromArgument(const Locations& locations, const std::string& text) {
  if (text.rfind("file://", 0) == 0) {
    if (auto path = pathFromFileURL(text)) return standardizePath(*path);
  }
  return standardizePath(againstCurrentDirectory(locations, expandTilde(locations, text)));
}

std::string canonicalPath(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') absolute = processCurrentDirectory() + "/" + absolute;
  std::deque<std::string> pending;
  for (const auto& part : pathComponents(standardizePath(absolute))) pending.push_back(part);

  std::vector<std::string> resolved;
  int hops = 0;
  while (!pending.empty()) {
    std::string part = pending.front();
    pending.pop_front();
    if (part == "." || part == "..") {
      pushComponent(resolved, part, true);
      continue;
    }
    std::vector<std::string> candidate_parts = resolved;
    candidate_parts.push_back(part);
    std::string candidate = joinAbsolute(candidate_parts);
    struct stat info;
    bool resolvable = ::lstat(candidate.c_str(), &info) == 0;
    if (resolvable && S_ISLNK(info.st_mode) && ++hops > kMaxSymlinkHops) resolvable = false;
    if (!resolvable) {
      // The rest does not exist (or loops): keep it as written.
      resolved.push_back(part);
      for (const auto& rest : pending) pushComponent(resolved, rest, true);
      break;
    }
    if (!S_ISLNK(info.st_mode)) {
      resolved.push_back(part);
      continue;
    }
    std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      resolved.push_back(part);
      for (const auto& rest : pending) pushComponent(resolved, rest, true);
      break;
    }
    std::string link(target.data(), static_cast<size_t>(n));
    if (!link.empty() && link[0] == '/') resolved.clear();
    std::vector<std::string> link_parts = pathComponents(link);
    pending.insert(pending.begin(), link_parts.begin(), link_parts.end());
  }
  return joinAbsolute(resolved);
}

std::string CanonicalPaths::of(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') absolute = processCurrentDirectory() + "/" + absolute;
  const std::string standard = standardizePath(absolute);
  const size_t slash = standard.rfind('/');
  if (slash == std::string::npos || slash + 1 >= standard.size()) return canonicalPath(path);
  auto [folder, added] = folders_.try_emplace(slash == 0 ? "/" : standard.substr(0, slash));
  if (added) folder->second = canonicalPath(folder->first);
  std::string candidate = folder->second;
  if (candidate.empty() || candidate.back() != '/') candidate += '/';
  candidate.append(standard, slash + 1, std::string::npos);
  // Only a name that is there and no link ends where canonicalPath would.
  struct stat info;
  if (::lstat(candidate.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return canonicalPath(path);
  return candidate;
}

void refuseProtectedPath(const std::string& path) {
  std::string canonical = canonicalPath(path);
  for (const char* directory : kProtectedDirectories) {
    std::string protected_path = directory;
    if (canonical == protected_path || canonical.rfind(protected_path + "/", 0) == 0)
      throw CLIError("Refusing to write into protected system path: " + canonical);
  }
}

std::string temporaryDirectory(const Locations& locations) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  return standardizePath(againstCurrentDirectory(locations, folder));
}

bool fileExists(const std::string& path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string lastPathComponent(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "" : "/";
  size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
}

std::string deletingLastPathComponent(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "" : "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return "";
  size_t keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return "/";
  return path.substr(0, keep + 1);
}

std::string pathExtension(const std::string& path) {
  std::string name = lastPathComponent(path);
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension.
  if (dot == std::string::npos || dot == 0 || name == "/") return "";
  return name.substr(dot + 1);
}

std::string appendPath(const std::string& directory, const std::string& relative) {
  if (relative.empty()) return directory;
  if (directory.empty()) return relative;
  std::string path = directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t start = relative.find_first_not_of('/');
  if (start == std::string::npos) return path;
  return (path == "/" ? "" : path) + "/" + relative.substr(start);
}

}  // namespace colloquo
