#include "library/removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "library/file_handles.h"

namespace colloquo {
namespace {

// Folders deeper than this inside a removed folder are left where they are.
constexpr int kMaxRemovalDepth = 64;
// A worker may still be adding a file while its folder goes.
constexpr int kFolderRemovalAttempts = 3;

void removeContentsAt(int fd, int depth) {
  struct stat self;
  if (::fstat(fd, &self) != 0) return;
  for (const std::string& name : folderEntryNames(fd)) {
    struct stat entry;
    if (::fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The root of a mounted file system shows that file system's device.
    if (entry.st_dev != self.st_dev) continue;
    if (!S_ISDIR(entry.st_mode)) {
      // A file (or link) mounted over an entry cannot be unlinked (EBUSY).
      if (stillNamed(fd, name, entry)) ::unlinkat(fd, name.c_str(), 0);
      continue;
    }
    if (depth >= kMaxRemovalDepth) continue;
    FileDescriptor inner(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened;
    if (inner.get() < 0 || ::fstat(inner.get(), &opened) != 0 || !sameFile(opened, entry) ||
        !onSameMount(fd, inner.get()))
      continue;
    removeContentsAt(inner.get(), depth + 1);
    if (stillNamed(fd, name, opened)) ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

// statx of the open file `fd` with its mount id, or false.
bool statxOf(int fd, struct statx* info) {
  return ::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID,
                 info) == 0;
}

}  // namespace

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool stillNamed(int folder_fd, const std::string& name, const struct stat& held) {
  struct stat named;
  return ::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameFile(named, held);
}

bool onSameMount(int outer_fd, int inner_fd) {
  struct statx outer, inner;
  if (!statxOf(outer_fd, &outer) || !statxOf(inner_fd, &inner)) {
    struct stat a, b;
    return ::fstat(outer_fd, &a) == 0 && ::fstat(inner_fd, &b) == 0 && a.st_dev == b.st_dev;
  }
  if (outer.stx_dev_major != inner.stx_dev_major || outer.stx_dev_minor != inner.stx_dev_minor)
    return false;
  if ((inner.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (inner.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    return false;
  if ((outer.stx_mask & STATX_MNT_ID) != 0 && (inner.stx_mask & STATX_MNT_ID) != 0 &&
      outer.stx_mnt_id != inner.stx_mnt_id)
    return false;
  return true;
}

bool removeEntryIfSame(int folder_fd, const std::string& name, const struct stat& held) {
  if (!stillNamed(folder_fd, name, held)) return false;
  return ::unlinkat(folder_fd, name.c_str(), S_ISDIR(held.st_mode) ? AT_REMOVEDIR : 0) == 0;
}

void removeContentsAt(int fd) { removeContentsAt(fd, 0); }

void removeFolderThrough(int parent_fd, const std::string& name, int fd) {
  struct stat held;
  if (::fstat(fd, &held) != 0) return;
  for (int attempt = 0; attempt < kFolderRemovalAttempts; ++attempt) {
    removeContentsAt(fd, 0);
    // Moved away and something else put in its place: only its contents
    // were this run's to remove.
    if (!stillNamed(parent_fd, name, held)) return;
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) return;
  }
}

bool othersMayRenameIn(const struct stat& folder) {
  if (folder.st_uid != ::geteuid() && folder.st_uid != 0) return true;
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0;
}

}  // namespace colloquo
