#include "library/temporary_files.h"

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "library/errors.h"
#include "library/interruption.h"
#include "library/storage.h"

namespace colloquo {
namespace {

constexpr const char kUniqueSuffix[] = "XXXXXX";
// A sweep by another run can take a temporary in the instant between its
// creation and its lock; the owner then makes it again, this often at most.
constexpr int kCreateAttempts = 5;

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Takes the liveness lock; false when the entry was removed before the lock
// was had (it has no name any more).
bool lockWhileLinked(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return true;  // no locks here: nothing can sweep it either
  }
  struct stat info;
  return ::fstat(fd, &info) != 0 || info.st_nlink > 0;
}

bool isUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// renameat2 flags a file system (or kernel) does not offer.
bool cannotSwap(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

void removeFolderTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& path) {
  for (int attempt = 1;; ++attempt) {
    withInterruptionsHeld([&] {
      std::vector<char> name(path.begin(), path.end());
      name.push_back('\0');
      fd_ = endsWith(path, kUniqueSuffix)
                ? ::mkostemp(name.data(), O_CLOEXEC)
                : ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ < 0) throw errnoError(path, errno);
      path_ = name.data();
      key_ = registerForCleanupLocked(CleanupKind::kFile, path_, 0);
    });
    if (lockWhileLinked(fd_) || attempt == kCreateAttempts) break;
    withInterruptionsHeld([&] { unregisterForCleanupLocked(key_); });
    ::close(fd_);
  }
  if (::fchmod(fd_, 0600) != 0) {
    int error = errno;
    remove();
    throw errnoError(path_, error);
  }
}

TemporaryFile::~TemporaryFile() { remove(); }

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
}

bool TemporaryFile::exchangeWith(const std::string& destination,
                                 const std::function<bool(const std::string&)>& keep) {
  int error = 0;
  bool kept = true;
  withInterruptionsHeld([&] {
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
  return kept;
}

bool TemporaryFile::commitToNew(const std::string& destination) {
  int error = 0;
  withInterruptionsHeld([&] {
    int rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && cannotSwap(errno)) rc = ::rename(path_.c_str(), destination.c_str());
    if (rc != 0) {
      error = errno;
      return;
    }
    unregisterForCleanupLocked(key_);
    key_ = 0;
  });
  if (error == EEXIST) return false;
  if (error != 0) throw errnoError(destination, error);
  return true;
}

TemporaryFolder::TemporaryFolder(const std::string& path) : path_(path) {
  for (int attempt = 1;; ++attempt) {
    withInterruptionsHeld([&] {
      if (::mkdir(path_.c_str(), 0700) != 0) throw errnoError(path_, errno);
      key_ = registerForCleanupLocked(CleanupKind::kFolder, path_, 0);
    });
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0 || lockWhileLinked(fd_) || attempt == kCreateAttempts) break;
    ::close(fd_);
    withInterruptionsHeld([&] { unregisterForCleanupLocked(key_); });
  }
  // The creation mask must not decide how private the folder is.
  if (fd_ < 0 || ::fchmod(fd_, 0700) != 0) {
    int error = errno;
    remove();
    throw errnoError(path_, error);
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

void removeAbandonedTemporaries(const std::string& folder,
                                const std::function<bool(const std::string&)>& is_temporary) {
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(directory)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && is_temporary(name)) names.push_back(name);
  }
  ::closedir(directory);

  for (const std::string& name : names) {
    std::string path = folder + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    FileDescriptor owner(fd);
    struct stat held, named;
    if (::fstat(fd, &held) != 0 || held.st_uid != ::getuid()) continue;
    if (!S_ISREG(held.st_mode) && !S_ISDIR(held.st_mode)) continue;
    // A living owner holds the lock; the lock is released by the kernel when
    // the owner dies, however it dies.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      continue;
    }
    if (S_ISDIR(held.st_mode)) removeFolderTree(path);
    else ::unlink(path.c_str());
  }
}

bool isExportTemporaryName(const std::string& name) {
  return name.size() == 41 && name[0] == '.' && endsWith(name, ".m4a") &&
         isUUID(name.substr(1, 36));
}

bool isSafeWriteTemporaryName(const std::string& name) {
  constexpr size_t kTail = sizeof(".tmp-XXXXXX") - 1;
  if (name.size() < kTail + 2 || name[0] != '.') return false;
  if (name.compare(name.size() - kTail, 5, ".tmp-") != 0) return false;
  for (size_t i = name.size() - 6; i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

bool isWorkFolderName(const std::string& name) {
  return name.size() == 45 && name.compare(0, 9, "colloquo-") == 0 && isUUID(name.substr(9));
}

void removeLeftoversOfKilledRuns(const Context& ctx, const std::string& preferences_path) {
  try {
    removeAbandonedTemporaries(ctx.dataDirectory, isSafeWriteTemporaryName);
    removeAbandonedTemporaries(appendPath(ctx.dataDirectory, "exports"), [](const std::string& name) {
      return isExportTemporaryName(name) || isSafeWriteTemporaryName(name);
    });
    removeAbandonedTemporaries(appendPath(ctx.dataDirectory, "transcripts"),
                               isSafeWriteTemporaryName);
    const std::string frames = appendPath(ctx.dataDirectory, "frames");
    if (DIR* directory = ::opendir(frames.c_str())) {
      std::vector<std::string> folders;
      while (struct dirent* entry = ::readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN))
          folders.push_back(appendPath(frames, name));
      }
      ::closedir(directory);
      for (const std::string& folder : folders)
        removeAbandonedTemporaries(folder, isSafeWriteTemporaryName);
    }
    // The recorder keeps other files beside its preferences: only the
    // temporaries of this one file are candidates.
    const std::string prefix = "." + lastPathComponent(preferences_path).substr(0, 100) + ".tmp-";
    removeAbandonedTemporaries(deletingLastPathComponent(preferences_path),
                               [&prefix](const std::string& name) {
                                 return name.compare(0, prefix.size(), prefix) == 0 &&
                                        name.size() == prefix.size() + 6 &&
                                        isSafeWriteTemporaryName(name);
                               });
    removeAbandonedTemporaries(temporaryDirectory(ctx), isWorkFolderName);
  } catch (const std::exception&) {
    // A sweep that cannot run leaves things as they were; the command goes on.
  }
}

}  // namespace colloquo
