#include "library/temporary_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/interruption.h"
#include "library/paths.h"
#include "library/removal.h"

namespace colloquo {

// A file is under its birth name only between its creation and its owner's
// lock, a few system calls apart; an hour covers an owner stopped right there.
const int kBirthNameGraceSeconds = 3600;

namespace {

std::atomic<bool> named_for_testing{false};

bool namedForTesting() { return named_for_testing.load(); }

// A name can be lost to a sweep only when its owner stood still for longer
// than the birth-name grace; it is then made again under a new name.
constexpr int kCreateAttempts = 5;

// How often a file the user named may change between a check and the
// replacing before the write gives up.
constexpr int kCheckAttempts = 3;

// Whether `now` is the entry `before` described, unchanged: the same file,
// type, size and modification time. (Not its change time: the swap that
// moves it aside is a change.)
bool unchanged(const struct stat& now, const struct stat& before) {
  return sameFile(now, before) && (now.st_mode & S_IFMT) == (before.st_mode & S_IFMT) &&
         now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

// renameat2 flags a file system (or kernel) does not offer.
bool cannotSwap(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// renameat(2) within the folder open at `folder_fd` that never replaces an
// existing entry, where the file system can tell. Returns 0 or the errno
// value.
int renameNoReplace(int folder_fd, const std::string& from, const std::string& to) {
  if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!cannotSwap(errno)) return errno;
  return ::renameat(folder_fd, from.c_str(), folder_fd, to.c_str()) == 0 ? 0 : errno;
}

// The folder `folder` opened to make entries in; a failure names `subject`.
int openFolder(const std::string& folder, const std::string& subject) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw errnoError(subject, errno);
  return fd;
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
  struct stat held, folder;
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid())
    return;
  if (::fstat(folder_fd, &folder) != 0 || held.st_dev != folder.st_dev) return;
  if (grace_seconds > 0 && !olderThan(held, grace_seconds)) return;
  // A living owner holds the lock; the kernel releases it when the owner
  // dies, however it dies.
  if (lockFile(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  removeEntryIfSame(folder_fd, name, held);
}

void removeWorkFolderIfAbandoned(int folder_fd, const std::string& name) {
  FileDescriptor fd(
      ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat held, marker;
  if (::fstat(fd.get(), &held) != 0 || held.st_uid != ::geteuid()) return;
  // A folder mounted here (or a folder of another file system) is not one
  // this tool made in the swept folder.
  if (!onSameMount(folder_fd, fd.get())) return;
  if (lockFile(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Without the marker the folder is not provably this tool's: a user's own
  // folder of that name, or one of ours stopped before it was locked.
  if (::fstatat(fd.get(), kWorkFolderMarker, &marker, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(marker.st_mode) || marker.st_uid != ::geteuid())
    return;
  removeFolderThrough(folder_fd, name, fd.get());
}

// Where other users may rename entries, the folder this run makes could be
// swapped for one of theirs while it works: what the run writes into it by
// name would land there, and what it reads back would be theirs.
void refuseSharedParent(int parent_fd, const std::string& parent) {
  struct stat info;
  if (::fstat(parent_fd, &info) != 0) throw errnoError(parent, errno);
  if (!othersMayRenameIn(info)) return;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    throw CLIError("Refusing to work in " + parent +
                   ": it belongs to another user, who could swap this run's files. Set TMPDIR "
                   "to a folder of your own.");
  }
  throw CLIError("Refusing to work in " + parent +
                 ": other users can write there and it lacks the sticky bit, so they could swap "
                 "this run's files. Set TMPDIR to a folder of your own, or have its owner run "
                 "chmod +t " + parent + ".");
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& folder, TemporaryUse use, Naming naming)
    : folder_(folder),
      name_(newTemporaryFileName(use)),
      folder_fd_(openFolder(folder, appendPath(folder, name_))) {
  if (naming == Naming::kUnnamedWherePossible && !namedForTesting() && openUnnamed()) return;
  openNamed(use);
}

bool TemporaryFile::openUnnamed() {
  int fd = ::openat(folder_fd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // EISDIR: a kernel that does not know O_TMPFILE takes it for O_DIRECTORY.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    throw errnoError(appendPath(folder_, name_), errno);
  }
  FileDescriptor owned(fd);
  // The file gets its name through its /proc entry: without /proc it could
  // never be put in place.
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  struct stat through_proc;
  if (::fstat(fd, &held_) != 0 || ::stat(proc_path.c_str(), &through_proc) != 0 ||
      !sameFile(held_, through_proc))
    return false;
  // Locked before it can have a name, so no sweep ever takes it; the
  // creation mask must not decide how private it is.
  lockFile(fd, LOCK_EX);
  if (::fchmod(fd, 0600) != 0) throw errnoError(appendPath(folder_, name_), errno);
  fd_ = owned.release();
  path_ = proc_path;
  named_ = false;
  return true;
}

void TemporaryFile::openNamed(TemporaryUse use) {
  for (int attempt = 1;; ++attempt) {
    const std::string name = attempt == 1 ? name_ : newTemporaryFileName(use);
    const std::string birth_name = birthNameOf(name);
    withInterruptionsHeld([&] {
      fd_ = ::openat(folder_fd_.get(), birth_name.c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ < 0) throw errnoError(appendPath(folder_, name), errno);
      name_ = birth_name;
      path_ = appendPath(folder_, name_);
      named_ = true;
      ::fstat(fd_, &held_);
      registerLocked();
    });
    // Where the file system keeps no locks, no sweep can take the file either.
    lockFile(fd_, LOCK_EX);
    int error = 0;
    withInterruptionsHeld([&] { error = nameLocked(name); });
    if (error == 0) break;
    // Gone: a sweep took the birth name from an owner that stood still.
    remove();
    if (error != ENOENT || attempt == kCreateAttempts) throw errnoError(appendPath(folder_, name), error);
  }
  // The creation mask must not decide how private the file is.
  if (::fchmod(fd_, 0600) != 0) {
    int error = errno;
    remove();
    throw errnoError(path_, error);
  }
}

TemporaryFile::~TemporaryFile() { remove(); }

void TemporaryFile::registerLocked() {
  key_ = registerRemovalLocked([this] { removeNameLocked(); });
}

void TemporaryFile::unregisterLocked() {
  unregisterForCleanupLocked(key_);
  key_ = 0;
}

int TemporaryFile::nameLocked(const std::string& name) {
  if (named_ && name == name_) return 0;
  if (named_) {
    if (int error = renameNoReplace(folder_fd_.get(), name_, name)) return error;
  } else {
    if (::linkat(AT_FDCWD, path_.c_str(), folder_fd_.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return errno;
    named_ = true;
    registerLocked();
  }
  name_ = name;
  path_ = appendPath(folder_, name_);
  return 0;
}

int TemporaryFile::linkNewLocked(const std::string& destination) {
  if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return errno;
  return 0;
}

void TemporaryFile::removeNameLocked() { removeEntryIfSame(folder_fd_.get(), name_, held_); }

void TemporaryFile::remove() {
  if (key_ != 0) {
    withInterruptionsHeld([&] {
      removeNameLocked();
      unregisterLocked();
    });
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
    if (!named_) {
      // Straight into place when nothing is there; else under its own name
      // for the one step that replaces what is.
      if ((error = linkNewLocked(destination)) != EEXIST) return;
      if ((error = nameLocked(name_))) return;
    }
    if (::renameat(folder_fd_.get(), name_.c_str(), AT_FDCWD, destination.c_str()) != 0) {
      error = errno;
      return;
    }
    unregisterLocked();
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
    if ((error = nameLocked(replacedNameOf(name_)))) return;
    if (::renameat2(folder_fd_.get(), name_.c_str(), AT_FDCWD, destination.c_str(),
                    RENAME_EXCHANGE) != 0) {
      error = errno;
      if (!cannotSwap(error)) return;
      error = ::renameat(folder_fd_.get(), name_.c_str(), AT_FDCWD, destination.c_str()) == 0
                  ? 0
                  : errno;
      if (error == 0) unregisterLocked();
      return;
    }
    // From here on the name holds the replaced file; it is what goes with
    // this owner.
    ::fstatat(folder_fd_.get(), name_.c_str(), &held_, AT_SYMLINK_NOFOLLOW);
    // What cannot be checked is not kept.
    try {
      kept = keep(path_);
    } catch (const std::exception&) {
      kept = false;
    }
    if (kept) return;
    if (::renameat2(folder_fd_.get(), name_.c_str(), AT_FDCWD, destination.c_str(),
                    RENAME_EXCHANGE) != 0) {
      // The name holds the other program's file, the only copy of its
      // change: it stays for a later run to bring back.
      error = errno;
      unregisterLocked();
      return;
    }
    ::fstat(fd_, &held_);
  });
  if (error != 0) throw errnoError(destination, error);
  if (kept) syncDirectory(deletingLastPathComponent(destination));
  return kept;
}

bool TemporaryFile::commitToNew(const std::string& destination) {
  int error = 0;
  withInterruptionsHeld([&] {
    if (!named_) {
      error = linkNewLocked(destination);
      return;
    }
    if (::renameat2(folder_fd_.get(), name_.c_str(), AT_FDCWD, destination.c_str(),
                    RENAME_NOREPLACE) != 0) {
      error = errno;
      if (!cannotSwap(error)) return;
      error = ::renameat(folder_fd_.get(), name_.c_str(), AT_FDCWD, destination.c_str()) == 0
                  ? 0
                  : errno;
      if (error != 0) return;
    }
    unregisterLocked();
  });
  if (error == EEXIST) return false;
  if (error != 0) throw errnoError(destination, error);
  ::close(fd_);
  fd_ = -1;
  syncDirectory(deletingLastPathComponent(destination));
  return true;
}

void TemporaryFile::commitChecked(const std::string& destination,
                                  const std::function<void()>& check) {
  for (int attempt = 1; attempt <= kCheckAttempts; ++attempt) {
    struct stat checked;
    const bool present = ::lstat(destination.c_str(), &checked) == 0;
    if (!present && errno != ENOENT) throw errnoError(destination, errno);
    check();
    if (!present) {
      if (commitToNew(destination)) return;
      continue;
    }
    // A swap would move a folder aside whole, which no rename does.
    if (S_ISDIR(checked.st_mode)) throw errnoError(destination, EISDIR);
    const bool kept = exchangeWith(destination, [&](const std::string& replaced) {
      struct stat now;
      return ::lstat(replaced.c_str(), &now) == 0 && unchanged(now, checked);
    });
    if (kept) return;
  }
  throw CLIError("Refusing to replace " + destination +
                 ": it keeps changing. Choose another --out path.");
}

TemporaryFolder::TemporaryFolder(const std::string& path)
    : path_(path), parent_fd_(openFolder(deletingLastPathComponent(path), path)) {
  refuseSharedParent(parent_fd_.get(), deletingLastPathComponent(path_));
  const std::string name = lastPathComponent(path_);
  int error = 0;
  withInterruptionsHeld([&] {
    if (::mkdirat(parent_fd_.get(), name.c_str(), 0700) != 0) throw errnoError(path_, errno);
    FileDescriptor fd(::openat(parent_fd_.get(), name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      error = errno;
      ::unlinkat(parent_fd_.get(), name.c_str(), AT_REMOVEDIR);
      return;
    }
    fd_.reset(fd.release());
    key_ = registerRemovalLocked(
        [this, name] { removeFolderThrough(parent_fd_.get(), name, fd_.get()); });
  });
  // Until the marker exists no sweep takes the folder; once it exists the
  // lock is already held.
  if (error == 0) lockFile(fd_.get(), LOCK_EX);
  // The creation mask must not decide how private the folder is.
  if (error == 0 && ::fchmod(fd_.get(), 0700) != 0) error = errno;
  if (error == 0) {
    FileDescriptor marker(::openat(fd_.get(), kWorkFolderMarker,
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
      removeFolderThrough(parent_fd_.get(), lastPathComponent(path_), fd_.get());
      unregisterForCleanupLocked(key_);
    });
    key_ = 0;
  }
}

void nameTemporaryFilesForTesting(bool named) { named_for_testing = named; }

void removeAbandonedTemporaries(const std::string& folder, SweptEntries entries) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info;
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || othersMayRenameIn(info)) return;
  for (const std::string& name : folderEntryNames(fd.get())) {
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
