/*
 * Turns typed text into paths, names cache files after recordings, and makes private folders and
 * files while keeping out of a fixed list of system directories. standardizePath works on the text
 * alone, while canonicalPath also follows the links it finds on disk. A write goes from
 * writePrivateFile through refuseProtectedPath and ensurePrivateDirectory to a temporary file in
 * the target's folder, which then takes the target's name. cacheStem falls back on
 * pathRecordingId, a hash of the canonical path, so a file reached through a link or directly gets
 * one name. Results can depend on the process's directory, TMPDIR and the state of the disk.
 */
#include "library/storage.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/temporary_files.h"
#include "library/recording.h"

namespace colloquo {
namespace {

// Shared by refuseSpecialFile and readFileBytes, so both report a FIFO or device in the same
// words.
constexpr const char kNotRegularFile[] = "Not a regular file";

// Compared byte for byte with a canonical path. Entries carry no trailing slash because
// refuseProtectedPath appends one itself to match what lies below them.
constexpr const char* kProtectedDirectories[] = {"/System", "/usr", "/bin", "/sbin",
                                                 "/Applications"};
// Symbolic links followed while resolving one path; more means a loop.
constexpr int kMaxSymlinkHops = 40;
// Counted in user-perceived characters, not bytes; cacheStem sets a byte limit on top.
constexpr int32_t kMaxStemCharacters = 159;

// Drops empty pieces, so "/a//b/" gives "a" and "b". Whether the path was absolute is lost, and
// callers must remember it.
std::vector<std::string> splitComponents(const std::string& path) {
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
    // A ".." cancels a preceding name but not another "..", so the relative "a/../../b" becomes
    // "../b".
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
  // Needs text that starts with the scheme, as fileURLFromArgument checks; substr would throw on
  // text shorter than seven characters.
  std::string rest = text.substr(scheme.size());
  // Query and fragment are cut before decoding, so an escaped "%3F" or "%23" stays part of the
  // file name.
  size_t end = rest.find_first_of("?#");
  if (end != std::string::npos) rest.resize(end);
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string encoded = rest.substr(slash);
  std::string path;
  for (size_t i = 0; i < encoded.size(); ++i) {
    // Read as unsigned, so bytes from 0x80 up fall in the refused range and have to arrive
    // percent-escaped.
    unsigned char c = static_cast<unsigned char>(encoded[i]);
    // Characters a URL cannot hold unescaped make the text no URL at all.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}')
      return std::nullopt;
    if (c == '%') {
      // In "/%2", i is 1 and i + 2 equals the size 3, so the cut-off escape is refused before
      // anything is read past the end.
      if (i + 2 >= encoded.size()) return std::nullopt;
      int high = hexValue(encoded[i + 1]);
      int low = hexValue(encoded[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%20" gives 2 * 16 + 0 = 32, a space. A decoded "/" becomes an ordinary separator once the
      // caller standardizes the path.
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
std::string expandTilde(const Context& ctx, const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  size_t slash = text.find('/');
  // In "~root/x" the slash is at 5, so four characters from index 1 give "root".
  std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : text.substr(slash);
  if (user.empty()) return ctx.homeDirectory + rest;
  // getpwnam_r stores the strings that entry points to in this buffer, so it must live until
  // pw_dir has been copied into home. An entry too large for it makes the call fail, and the text
  // stays unexpanded.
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

// Letters, marks, digits, "-" and "_" only, and at most 159 user-perceived
// characters. Invalid UTF-8 never qualifies.
bool isUsableStem(const std::string& id) {
  if (id.empty() || id.size() > static_cast<size_t>(INT32_MAX)) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(id.data());
  int32_t length = static_cast<int32_t>(id.size());
  int32_t scalars = 0;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
    ++scalars;
    if (c == '-' || c == '_') continue;
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0) return false;
  }
  // A user-perceived character holds at least one scalar, so 159 scalars or fewer cannot exceed
  // the limit; the costlier break iterator is needed just for longer ids.
  if (scalars <= kMaxStemCharacters) return true;

  UErrorCode status = U_ZERO_ERROR;
  // The UText refers to id's bytes instead of copying them. breaks is declared after it and is
  // therefore closed first.
  std::unique_ptr<UText, decltype(&utext_close)> text(
      utext_openUTF8(nullptr, id.data(), length, &status), &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
  if (U_FAILURE(status)) return false;
  ubrk_setUText(breaks.get(), text.get(), &status);
  if (U_FAILURE(status)) return false;
  int32_t characters = 0;
  ubrk_first(breaks.get());
  // Each boundary found here ends one character: 160 plain letters fail at the 160th, while 159
  // accented letters of two scalars each pass with 318 scalars.
  while (ubrk_next(breaks.get()) != UBRK_DONE) {
    if (++characters > kMaxStemCharacters) return false;
  }
  return true;
}

}  // namespace

// Works on text and never looks at the disk, so "link/.." disappears even where link points
// elsewhere. A relative path stays relative, and "." becomes an empty string.
std::string standardizePath(const std::string& absolute_path) {
  bool absolute = !absolute_path.empty() && absolute_path[0] == '/';
  std::vector<std::string> parts;
  for (const auto& part : splitComponents(absolute_path)) pushComponent(parts, part, absolute);
  if (absolute) return joinAbsolute(parts);
  std::string path;
  for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
  return path;
}

std::string fileURLFromArgument(const Context& ctx, const std::string& text) {
  if (text.rfind("file://", 0) == 0) {
    if (auto path = pathFromFileURL(text)) return standardizePath(*path);
  }
  std::string path = expandTilde(ctx, text);
  if (path.empty() || path[0] != '/') {
    std::string base = ctx.currentDirectory.empty() ? processCurrentDirectory() : ctx.currentDirectory;
    path = base + "/" + path;
  }
  return standardizePath(path);
}

// Follows links one component at a time: pending holds what is still to be walked, resolved what
// is settled. With "/d/link" pointing to "/d/real", "/d/link/x" reaches link, clears resolved and
// queues "d", "real", "x". A relative path is based on the process's directory, so callers with a
// Context must make it absolute first.
std::string canonicalPath(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') absolute = processCurrentDirectory() + "/" + absolute;
  std::deque<std::string> pending;
  for (const auto& part : splitComponents(standardizePath(absolute))) pending.push_back(part);

  std::vector<std::string> resolved;
  int hops = 0;
  while (!pending.empty()) {
    std::string part = pending.front();
    pending.pop_front();
    // The typed path was standardized above, so a dot segment here comes from a link target and
    // climbs from the link's real folder.
    if (part == "." || part == "..") {
      pushComponent(resolved, part, true);
      continue;
    }
    std::vector<std::string> candidate_parts = resolved;
    candidate_parts.push_back(part);
    std::string candidate = joinAbsolute(candidate_parts);
    struct stat info;
    bool resolvable = ::lstat(candidate.c_str(), &info) == 0;
    // hops counts links over the whole path, and the 41st ends the resolution. resolvable is
    // tested first because info is not filled in after a failed lstat.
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
    // A link may report size 0, hence the fallback. The extra byte tells a complete target from a
    // cut one: a completely filled buffer means there may be more.
    std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      resolved.push_back(part);
      for (const auto& rest : pending) pushComponent(resolved, rest, true);
      break;
    }
    std::string link(target.data(), static_cast<size_t>(n));
    // An absolute target starts again from the root; a relative one continues from the link's
    // folder, which resolved still holds.
    if (!link.empty() && link[0] == '/') resolved.clear();
    std::vector<std::string> link_parts = splitComponents(link);
    pending.insert(pending.begin(), link_parts.begin(), link_parts.end());
  }
  return joinAbsolute(resolved);
}

// Judges the canonical path, so a link leading into a protected folder is refused too, and the
// message names where it leads. The added "/" confines the match to whole components: "/usr/x" is
// refused, "/usrlocal/x" is not. The path need not exist.
void refuseProtectedPath(const std::string& path) {
  std::string canonical = canonicalPath(path);
  for (const char* directory : kProtectedDirectories) {
    std::string protected_path = directory;
    if (canonical == protected_path || canonical.rfind(protected_path + "/", 0) == 0)
      throw CLIError("Refusing to write into protected system path: " + canonical);
  }
}

// Walks down from the root and makes missing levels; one that exists keeps its mode. The
// protection check comes before the first mkdir, so a refused path leaves nothing behind, but a
// later failure leaves the levels already made.
void ensurePrivateDirectory(const std::string& directory) {
  refuseProtectedPath(directory);
  std::string absolute = directory;
  if (absolute.empty() || absolute[0] != '/') absolute = processCurrentDirectory() + "/" + absolute;
  std::string prefix;
  for (const auto& part : splitComponents(standardizePath(absolute))) {
    prefix += "/" + part;
    struct stat info;
    if (::stat(prefix.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      throw errnoError(prefix, ENOTDIR);
    }
    // Only a missing level is made; a link loop or a level that cannot be
    // searched is reported as what it is.
    if (errno != ENOENT) throw errnoError(prefix, errno);
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      // Saved because isDirectory calls stat, which can overwrite errno.
      int error = errno;
      // Someone else may have made it meanwhile.
      if (error == EEXIST && isDirectory(prefix)) continue;
      throw errnoError(prefix, error);
    }
    // The creation mask must not decide how private a new level is.
    if (::chmod(prefix.c_str(), 0700) != 0) throw errnoError(prefix, errno);
  }
}

// The path itself is checked first, since for "/usr" the later check sees just the parent "/",
// which passes. The folder must exist before the temporary file can be placed in it, and commitTo
// must follow the write, or the target could show incomplete contents.
void writePrivateFile(const std::string& bytes, const std::string& path) {
  refuseProtectedPath(path);
  std::string target = standardizePath(
      path.empty() || path[0] != '/' ? processCurrentDirectory() + "/" + path : path);
  std::string parent = deletingLastPathComponent(target);
  ensurePrivateDirectory(parent);

  TemporaryFile temporary(parent, TemporaryUse::kSafeWrite);
  temporary.writeDurably(bytes, target);
  temporary.commitTo(target);

  syncDirectory(parent);
}

// Doubles the buffer from 4096 bytes while getcwd reports ERANGE; other failures throw instead of
// yielding an empty base.
std::string processCurrentDirectory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // A folder removed under the process, or one it may not search: a
    // relative path has nothing to stand on.
    if (errno != ERANGE) throw errnoError("Current directory", errno);
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// An unset or empty TMPDIR means "/tmp", which also keeps front() off an empty string. The folder
// is neither created nor checked.
std::string temporaryDirectory(const Context& ctx) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  if (folder.front() != '/') {
    folder = (ctx.currentDirectory.empty() ? processCurrentDirectory() : ctx.currentDirectory) +
             "/" + folder;
  }
  return standardizePath(folder);
}

// A 64-bit FNV-1a hash of the canonical path. Cache names are built from it, so changing the hash
// or the canonical form would leave existing cache files unfound. The digits are not zero-padded,
// so an id can have fewer than sixteen.
std::string pathRecordingId(const std::string& path) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : canonicalPath(path)) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(hash));
  return std::string("file-") + hex;
}

std::string cacheStem(const Context& ctx, const std::string& id) {
  // Cache names add at most "-system.m4a" to the stem and must stay within
  // the file system's 255-byte name limit; a long non-ASCII id exceeds it
  // with far fewer characters.
  constexpr size_t kNameMax = 255;
  constexpr size_t kLongestSuffix = sizeof("-system.m4a") - 1;
  // The suffix has 11 bytes, so ids of up to 244 bytes can pass: 81 three-byte characters make 243
  // + 11 = 254, but 82 make 257.
  if (isUsableStem(id) && id.size() + kLongestSuffix <= kNameMax) return id;
  // The id read as a plain file path: no "~" expansion, no URL form.
  std::string base = ctx.currentDirectory.empty() ? processCurrentDirectory() : ctx.currentDirectory;
  // Made absolute here because canonicalPath would use the process's directory in place of the
  // Context's.
  std::string path = !id.empty() && id[0] == '/' ? id : base + "/" + id;
  return pathRecordingId(path);
}

std::string cachedAudioExportURL(const Context& ctx, const Recording& recording) {
  return appendPath(ctx.dataDirectory, "exports/" + cacheStem(ctx, recording.id) + "-mixed.m4a");
}

std::string cachedTranscriptURL(const Context& ctx, const Recording& recording) {
  return appendPath(ctx.dataDirectory, "transcripts/" + cacheStem(ctx, recording.id) + ".md");
}

// Follows links, so a dangling link counts as missing, as does a path that stat may not reach.
bool fileExists(const std::string& path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Directories pass, and so does a path that stat cannot examine; the later open has to deal with
// those.
void refuseSpecialFile(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
    throw PlatformError(path, kNotRegularFile);
}

std::string readFileBytes(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw errnoError(path, errno);
  FileDescriptor file(fd);
  struct stat info;
  // Asks the open descriptor, not the path, so the file examined is the one read even if the name
  // changes meanwhile.
  if (::fstat(fd, &info) != 0) throw errnoError(path, errno);
  if (S_ISDIR(info.st_mode)) throw errnoError(path, EISDIR);
  if (!S_ISREG(info.st_mode)) throw PlatformError(path, kNotRegularFile);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errnoError(path, errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// In "/tmp/lock/" end is 8 and slash is 4, so four characters from index 5 give "lock".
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
  // Skips the whole run of slashes before the last name: "/a//b" gives "/a", not "/a/".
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

// Converts to UTF-16, lower-cases and converts back. Malformed bytes become U+FFFD, while a
// failing ICU call returns the text unchanged.
std::string lowercased(const std::string& text) {
  if (text.size() > static_cast<size_t>(INT32_MAX / 4)) return text;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // With no buffer this call measures: U_BUFFER_OVERFLOW_ERROR is the normal outcome, and length
  // receives the units needed.
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text;
  std::u16string wide(static_cast<size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return text;
  // Lower-casing may lengthen the text ("\u0130" becomes two scalars).
  std::u16string lower(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                      length, "", &status);
  if (U_FAILURE(status)) return text;
  // A UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair takes four for its two units.
  std::string out(static_cast<size_t>(lower_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length,
              &status);
  if (U_FAILURE(status)) return text;
  out.resize(static_cast<size_t>(out_length));
  return out;
}

// Joins with one slash, so "/a/" and "/b" give "/a/b": a leading slash in relative does not
// replace the directory. Dot segments are left alone.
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
