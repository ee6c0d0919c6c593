#include "library/temporary_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/interruption.h"
#include "library/paths.h"

namespace colloquo {

// A file is under its birth name only between its creation and its owner's
// lock, a few system calls apart; an hour covers an owner stopped right there.
const int kBirthNameGraceSeconds = 3600;

namespace {

// A name can be lost to a sweep only when its owner stood still for longer
// than the birth-name grace; it is then made again under a new name.
constexpr int kCreateAttempts = 5;
// Folders deeper than this inside a work folder are left where they are.
constexpr int kMaxRemovalDepth = 64;

// renameat2 flags a file system (or kernel) does not offer.
bool cannotSwap(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// rename(2) that never replaces an existing entry, where the file system can
// tell. Returns 0 or the errno value.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!cannotSwap(errno)) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The names in the folder open at `fd`, without "." and "..".
std::vector<std::string> entryNames(int fd) {
  std::vector<std::string> names;
  int copy = ::dup(fd);
  if (copy < 0) return names;
  std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(copy));
  if (!directory) {
    ::close(copy);
    return names;
  }
  while (struct dirent* entry = ::readdir(directory.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// Removes everything inside the folder open at `fd`, never following a
// symbolic link out of it.
void removeContentsAt(int fd, int depth) {
  for (const std::string& name : entryNames(fd)) {
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (depth < kMaxRemovalDepth) {
      FileDescriptor inner(
          ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inner.get() >= 0) removeContentsAt(inner.get(), depth + 1);
    }
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

void removeFolderTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Whether anyone but this user (and root) could rename entries of the folder:
// then a name in it proves nothing about who made what it names.
bool othersMayRenameIn(const struct stat& folder) {
  if (folder.st_uid != ::geteuid() && folder.st_uid != 0) return true;
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0;
}

// Whether `name` in the folder at `folder_fd` still is the entry open at `fd`.
bool stillNamed(int folder_fd, const std::string& name, const struct stat& held) {
  struct stat named;
  return ::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// A file under its birth name is never written, so its modification time is
// its creation time.
bool olderThan(const struct stat& info, int seconds) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - info.st_mtim.tv_sec >= seconds;
}

void removeFileIfAbandoned(int folder_fd, const std::string& name, int grace_seconds) {
  FileDescriptor fd(::openat(folder_fd, name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat held;
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid())
    return;
  if (grace_seconds > 0 && !olderThan(held, grace_seconds)) return;
  // A living owner holds the lock; the kernel releases it when the owner
  // dies, however it dies.
  if (lockFile(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  if (stillNamed(folder_fd, name, held)) ::unlinkat(folder_fd, name.c_str(), 0);
}

void removeWorkFolderIfAbandoned(int folder_fd, const std::string& name) {
  FileDescriptor fd(
      ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat held, marker;
  if (::fstat(fd.get(), &held) != 0 || held.st_uid != ::geteuid()) return;
  if (lockFile(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Without the marker the folder is not provably this tool's: a user's own
  // folder of that name, or one of ours stopped before it was locked.
  if (::fstatat(fd.get(), kWorkFolderMarker, &marker, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(marker.st_mode) || marker.st_uid != ::geteuid())
    return;
  if (!stillNamed(folder_fd, name, held)) return;
  removeContentsAt(fd.get(), 0);
  ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& folder, TemporaryUse use) {
  for (int attempt = 1;; ++attempt) {
    const std::string name = newTemporaryFileName(use);
    const std::string final_path = appendPath(folder, name);
    const std::string birth_path = appendPath(folder, birthNameOf(name));
    withInterruptionsHeld([&] {
      fd_ = ::open(birth_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ < 0) throw errnoError(final_path, errno);
      path_ = birth_path;
      key_ = registerForCleanupLocked(CleanupKind::kFile, path_, 0);
    });
    // Where the file system keeps no locks, no sweep can take the file either.
    lockFile(fd_, LOCK_EX);
    int error = 0;
    withInterruptionsHeld([&] { error = renameLocked(final_path); });
    if (error == 0) break;
    // Gone: a sweep took the birth name from an owner that stood still.
    remove();
    if (error != ENOENT || attempt == kCreateAttempts) throw errnoError(final_path, error);
  }
  // The creation mask must not decide how private the file is.
  if (::fchmod(fd_, 0600) != 0) {
    int error = errno;
    remove();
    throw errnoError(path_, error);
  }
}

TemporaryFile::~TemporaryFile() { remove(); }

int TemporaryFile::renameLocked(const std::string& path) {
  if (int error = renameNoReplace(path_, path)) return error;
  unregisterForCleanupLocked(key_);
  path_ = path;
  key_ = registerForCleanupLocked(CleanupKind::kFile, path_, 0);
  return 0;
}

void TemporaryFile::remove() {
  if (key_ != 0) {
    withInterruptionsHeld([&] {
      ::unlink(path_.c_str());
      unregisterForCleanupLocked(key_);
    });
    key_ = 0;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TemporaryFile::writeDurably(const std::string& bytes, const std::string& subject) {
  if (int error = writeAll(fd_, bytes)) throw errnoError(subject, error);
  sync(subject);
}

void TemporaryFile::sync(const std::string& subject) {
  if (::fsync(fd_) != 0) throw errnoError(subject, errno);
}

void TemporaryFile::commitTo(const std::string& destination) {
  int error = 0;
  withInterruptionsHeld([&] {
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
      error = errno;
      return;
    }
    unregisterForCleanupLocked(key_);
    key_ = 0;
  });
  if (error != 0) throw errnoError(destination, error);
  ::close(fd_);
  fd_ = -1;
  syncDirectory(deletingLastPathComponent(destination));
}

bool TemporaryFile::exchangeWith(const std::string& destination,
                                 const std::function<bool(const std::string&)>& keep) {
  int error = 0;
  bool kept = true;
  withInterruptionsHeld([&] {
    // The file that the swap puts here is not locked by anyone: it must wait
    // under a name that no sweep takes.
    const std::string folder = deletingLastPathComponent(path_);
    if ((error = renameLocked(appendPath(folder, replacedNameOf(lastPathComponent(path_))))))
      return;
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) != 0) {
      error = errno;
      if (!cannotSwap(error)) return;
      error = ::rename(path_.c_str(), destination.c_str()) == 0 ? 0 : errno;
      if (error == 0) {
        unregisterForCleanupLocked(key_);
        key_ = 0;
      }
      return;
    }
    // What cannot be checked is not kept.
    try {
      kept = keep(path_);
    } catch (const std::exception&) {
      kept = false;
    }
    if (!kept &&
        ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) != 0) {
      error = errno;
    }
  });
  if (error != 0) throw errnoError(destination, error);
  if (kept) syncDirectory(deletingLastPathComponent(destination));
  return kept;
}

bool TemporaryFile::commitToNew(const std::string& destination) {
  int error = 0;
  withInterruptionsHeld([&] {
    if ((error = renameNoReplace(path_, destination))) return;
    unregisterForCleanupLocked(key_);
    key_ = 0;
  });
  if (error == EEXIST) return false;
  if (error != 0) throw errnoError(destination, error);
  syncDirectory(deletingLastPathComponent(destination));
  return true;
}

TemporaryFolder::TemporaryFolder(const std::string& path) : path_(path) {
  withInterruptionsHeld([&] {
    if (::mkdir(path_.c_str(), 0700) != 0) throw errnoError(path_, errno);
    key_ = registerForCleanupLocked(CleanupKind::kFolder, path_, 0);
  });
  int error = 0;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) error = errno;
  // Until the marker exists no sweep takes the folder; once it exists the
  // lock is already held.
  if (error == 0) lockFile(fd_, LOCK_EX);
  // The creation mask must not decide how private the folder is.
  if (error == 0 && ::fchmod(fd_, 0700) != 0) error = errno;
  if (error == 0) {
    FileDescriptor marker(::openat(fd_, kWorkFolderMarker,
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (marker.get() < 0) error = errno;
  }
  if (error != 0) {
    remove();
    throw errnoError(path, error);
  }
}

TemporaryFolder::~TemporaryFolder() { remove(); }

void TemporaryFolder::remove() {
  if (key_ != 0) {
    withInterruptionsHeld([&] {
      removeFolderTree(path_);
      unregisterForCleanupLocked(key_);
    });
    key_ = 0;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void removeAbandonedTemporaries(const std::string& folder, SweptEntries entries) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info;
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || othersMayRenameIn(info)) return;
  for (const std::string& name : entryNames(fd.get())) {
    if (isTemporaryFileName(name)) {
      removeFileIfAbandoned(fd.get(), name, 0);
    } else if (isBirthName(name)) {
      removeFileIfAbandoned(fd.get(), name, kBirthNameGraceSeconds);
    } else if (entries == SweptEntries::kFilesAndWorkFolders && isWorkFolderName(name)) {
      removeWorkFolderIfAbandoned(fd.get(), name);
    }
  }
}

}  // namespace colloquo
