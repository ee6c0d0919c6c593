#include "library/shared_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/paths.h"
#include "library/safe_writes.h"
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

// How long a run waits for another run's lock before it says so on a
// terminal, and before it gives up.
constexpr auto kLockWaitNotice = std::chrono::seconds(1);
constexpr auto kLockWaitLimit = std::chrono::seconds(10);
constexpr auto kLockPoll = std::chrono::milliseconds(50);

// Said once per run: the file system keeps no locks.
void warnNoLocks(const std::string& target) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  writeStderrLine("File locks are unavailable for " + target +
                  "; other runs are not waited for, and the file is replaced only if unchanged.");
}

// Opens the hidden lock file beside `target` and waits for its lock, at most
// kLockWaitLimit. Where the file system keeps no locks the descriptor comes
// back unlocked: the comparison before the rename still guards the file.
int lockBeside(const std::string& target) {
  const std::string folder = deletingLastPathComponent(target);
  ensurePrivateDirectory(folder);
  const std::string lock_path = appendPath(folder,
                                           "." + lastPathComponent(target).substr(0, 200) + ".lock");
  FileDescriptor fd(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw errnoError(lock_path, errno);
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    const int error = lockFile(fd.get(), LOCK_EX | LOCK_NB);
    if (error == 0) return fd.release();
    if (locksUnsupported(error)) {
      warnNoLocks(target);
      return fd.release();
    }
    if (error != EWOULDBLOCK) throw errnoError(lock_path, error);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= kLockWaitLimit) {
      throw PlatformError(lock_path, "Another colloquo-cli run still holds this lock after " +
                                         std::to_string(kLockWaitLimit.count()) + " seconds");
    }
    if (!told && waited >= kLockWaitNotice && ::isatty(STDERR_FILENO) == 1) {
      writeStderrLine("Waiting for another colloquo-cli run to finish updating " + target + "...");
      told = true;
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

}  // namespace

SharedFileUpdate::SharedFileUpdate(const std::string& path)
    : target_(canonicalPath(path)), lock_(lockBeside(target_)) {
  snapshot_ = currentBytes(target_);
}

bool SharedFileUpdate::replace(const std::string& bytes, const std::function<void()>& before_check) {
  const std::string folder = deletingLastPathComponent(target_);
  TemporaryFile temporary(folder, TemporaryUse::kSafeWrite);
  temporary.writeDurably(bytes, target_);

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
  snapshot_ = bytes;
  return true;
}

}  // namespace colloquo
