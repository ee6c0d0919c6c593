#include "library/shared_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "library/errors.h"
#include "library/storage.h"
#include "library/temporary_files.h"

namespace colloquo {
namespace {

// The file's bytes, or nullopt when there is no file at `path`.
std::optional<std::string> currentBytes(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
  return readFileBytes(path);
}

struct ChangedSinceSnapshot {};

// Opens the hidden lock file beside `target` and waits for its lock.
int lockBeside(const std::string& target) {
  const std::string folder = deletingLastPathComponent(target);
  ensurePrivateDirectory(folder);
  const std::string lock_path = appendPath(folder,
                                           "." + lastPathComponent(target).substr(0, 200) + ".lock");
  FileDescriptor fd(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw errnoError(lock_path, errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw errnoError(lock_path, errno);
  }
  return fd.release();
}

}  // namespace

SharedFileUpdate::SharedFileUpdate(const std::string& path)
    : target_(canonicalPath(path)), lock_(lockBeside(target_)) {
  snapshot_ = currentBytes(target_);
}

bool SharedFileUpdate::replace(const std::string& bytes, const std::function<void()>& before_check) {
  const std::string folder = deletingLastPathComponent(target_);
  TemporaryFile temporary(
      appendPath(folder, "." + lastPathComponent(target_).substr(0, 100) + ".tmp-XXXXXX"));
  if (int error = writeAll(temporary.fd(), bytes)) throw errnoError(target_, error);
  if (::fsync(temporary.fd()) != 0) throw errnoError(target_, errno);

  if (before_check) before_check();
  // A file that was there and is gone is a read failure, not a change.
  std::optional<std::string> now = snapshot_ ? readFileBytes(target_) : currentBytes(target_);
  if (now != snapshot_) return false;
  // The recorder may still write between that check and the rename: swap
  // the files, look at what was replaced, and swap back if it is not the
  // snapshot, so a change of the recorder's is never lost.
  bool written = snapshot_ ? temporary.exchangeWith(target_,
                                                    [this](const std::string& replaced) {
                                                      return readFileBytes(replaced) == *snapshot_;
                                                    })
                           : temporary.commitToNew(target_);
  if (!written) return false;
  syncDirectory(folder);
  snapshot_ = bytes;
  return true;
}

}  // namespace colloquo
