/*
 * Wraps the POSIX calls for reading, writing, locking and listing files, so that a caller gets a
 * thrown PlatformError, an errno value or a filled-in result. Both readers open first and then
 * examine the open descriptor with fstat, so the type they check belongs to the very file they
 * read. Standard-error output goes through writeAll, whose errno result shows whether the reader
 * of a pipe has gone. Calls share no state except the injected lock error, which lockFile consults
 * before it touches the descriptor.
 */
#include "library/file_handles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "library/errors.h"

namespace colloquo {
namespace {

constexpr const char kNotRegularFile[] = "Not a regular file";

FileStamp stampOf(const struct stat& info) {
  FileStamp stamp;
  stamp.device = static_cast<uint64_t>(info.st_dev);
  stamp.inode = static_cast<uint64_t>(info.st_ino);
  stamp.size = static_cast<int64_t>(info.st_size);
  stamp.modifiedNanoseconds =
      static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  stamp.changedNanoseconds =
      static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  return stamp;
}

}  // namespace

bool fileStamp(const std::string& path, FileStamp& stamp) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return false;
  stamp = stampOf(info);
  return true;
}

SmallFile readSmallRegularFile(const std::string& path, size_t limit) {
  SmallFile file;
  const std::string too_large = "larger than " + std::to_string(limit >> 20) + " MiB";
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    // ENOTDIR means a parent in the path is itself no folder, so nothing can exist at the path
    // either.
    if (errno == ENOENT || errno == ENOTDIR) {
      file.missing = true;
    } else {
      file.problem = std::strerror(errno);
    }
    return file;
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) {
    file.problem = std::strerror(errno);
    return file;
  }
  if (!S_ISREG(info.st_mode)) {
    file.problem = "not a regular file";
    return file;
  }
  if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > limit) {
    file.problem = too_large;
    return file;
  }
  // Taken before the first read, so a write that lands during the reading is not hidden behind a
  // newer stamp.
  file.stamp = stampOf(info);
  // One byte more than the size, so that growth shows without a second call.
  std::string& bytes = file.bytes;
  bytes.resize(static_cast<size_t>(info.st_size) + 1);
  size_t used = 0;
  for (;;) {
    // With a limit of 100 and a size of 60 the buffer holds 61 bytes, then min(122, 101) = 101;
    // filling all 101 proves the file is over the limit.
    if (used == bytes.size()) {
      if (bytes.size() > limit) {
        file.problem = too_large;
        bytes.clear();
        return file;
      }
      bytes.resize(std::min(bytes.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      file.problem = std::strerror(errno);
      bytes.clear();
      return file;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  return file;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);  // nobody is left to hear of a close error here
}

int FileDescriptor::close() {
  int result = ::close(fd_);
  // Forgotten even when close fails, so that the destructor cannot close a number the system has
  // since given to another file.
  fd_ = -1;
  return result;
}

std::vector<std::string> folderEntryNames(int fd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor beneath the listing, so a duplicate is handed over and the
  // caller's `fd` stays open.
  int copy = ::dup(fd);
  if (copy < 0) return names;
  std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(copy));
  // A failed fdopendir has not taken the copy over, so it must be closed by hand.
  if (!directory) {
    ::close(copy);
    return names;
  }
  // The copy shares the original's position: start from the top whatever an
  // earlier listing left.
  ::rewinddir(directory.get());
  while (struct dirent* entry = ::readdir(directory.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int writeAll(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a write of 4 out of 10 bytes, the next one starts at the fifth byte with 6 left.
    data += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int writeToStandardError(const std::string& bytes) {
  // SIGPIPE goes to the thread that wrote: blocked here, it stays pending and
  // is taken back below, so it never reaches the process.
  sigset_t pipe_signal, previous, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigemptyset(&pending);
  ::sigpending(&pending);
  // Looked at before the write: a SIGPIPE that was already waiting is not this call's to take
  // back.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  const int error = writeAll(STDERR_FILENO, bytes);
  // Must come before the old mask returns, or the pending signal could be delivered. The zero
  // timeout makes sigtimedwait poll instead of wait.
  if (error == EPIPE && !already_pending) {
    const struct timespec now = {0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

namespace {
std::atomic<int> injected_lock_error{0};
}  // namespace

int lockFile(int fd, int operation) {
  if (int injected = injected_lock_error.load()) return injected;
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool locksUnsupported(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

void failFileLocksForTesting(int error) { injected_lock_error.store(error); }

void syncDirectory(const std::string& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

void refuseSpecialFile(const std::string& path) {
  struct stat info;
  // A path that stat cannot examine passes, leaving the failure to the caller's own open.
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
    throw PlatformError(path, kNotRegularFile);
}

std::string readFileBytes(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw errnoError(path, errno);
  FileDescriptor file(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) throw errnoError(path, errno);
  // Opening a folder read-only succeeds, so EISDIR is supplied here rather than left to read.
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

}  // namespace colloquo
