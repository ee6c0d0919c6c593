/*
 * Creates private folders and replaces whole files through a temporary file. Both public writers
 * share one routine, which refuses protected paths, makes the parent folder, writes the temporary
 * file durably and then commits it, with or without a caller's check.
 */
#include "library/safe_writes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "library/current_directory.h"
#include "library/errors.h"
#include "library/paths.h"
#include "library/temporary_files.h"

namespace colloquo {
void ensurePrivateDirectory(const std::string& directory) {
  refuseProtectedPath(directory);
  std::string absolute = directory;
  if (absolute.empty() || absolute[0] != '/') absolute = processCurrentDirectory() + "/" + absolute;
  std::string prefix;
  // Walks down from the root: for `/a/b` it handles `/a`, then `/a/b`. Levels already made stay if
  // a later one fails.
  for (const auto& part : pathComponents(standardizePath(absolute))) {
    prefix += "/" + part;
    struct stat info;
    if (::stat(prefix.c_str(), &info) == 0) {
      // stat follows links, so a link to a folder counts as a folder.
      if (S_ISDIR(info.st_mode)) continue;
      throw errnoError(prefix, ENOTDIR);
    }
    // Only a missing level is made; a link loop or a level that cannot be
    // searched is reported as what it is.
    if (errno != ENOENT) throw errnoError(prefix, errno);
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      // Saved first, because isDirectory may change errno.
      int error = errno;
      // Someone else may have made it meanwhile.
      if (error == EEXIST && isDirectory(prefix)) continue;
      throw errnoError(prefix, error);
    }
    // The creation mask must not decide how private a new level is.
    if (::chmod(prefix.c_str(), 0700) != 0) throw errnoError(prefix, errno);
  }
}

namespace {

void writeFile(const std::string& bytes, const std::string& path,
               const std::function<void()>* check) {
  refuseProtectedPath(path);
  std::string target = standardizePath(
      path.empty() || path[0] != '/' ? processCurrentDirectory() + "/" + path : path);
  std::string parent = deletingLastPathComponent(target);
  ensurePrivateDirectory(parent);

  // Placed in the target's own folder, since a rename cannot cross file systems.
  TemporaryFile temporary(parent, TemporaryUse::kSafeWrite);
  temporary.writeDurably(bytes, target);
  if (check != nullptr) {
    temporary.commitChecked(target, *check);
  } else {
    temporary.commitTo(target);
  }
}

}  // namespace

void writePrivateFile(const std::string& bytes, const std::string& path) {
  writeFile(bytes, path, nullptr);
}

void writeCheckedFile(const std::string& bytes, const std::string& path,
                      const std::function<void()>& check) {
  writeFile(bytes, path, &check);
}

TemporaryFolder newWorkFolder(const std::string& temporary_directory) {
  const std::string path = appendPath(temporary_directory, newWorkFolderName());
  // Comes before ensurePrivateDirectory, so a refused location gets no new folders.
  refuseProtectedPath(path);
  ensurePrivateDirectory(temporary_directory);
  return TemporaryFolder(path);
}

}  // namespace colloquo
