#include "library/shared_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <thread>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/paths.h"
#include "library/removal.h"
#include "library/safe_writes.h"
#include "library/temporary_files.h"
#include "library/temporary_names.h"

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

std::function<void(const std::string&)>& betweenSwapsHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// The hidden lock file beside `target`.
std::string lockPathOf(const std::string& target) {
  return appendPath(deletingLastPathComponent(target),
                    "." + lastPathComponent(target).substr(0, 200) + ".lock");
}

// 64-bit FNV-1a: tells the snapshot from any other bytes without keeping a
// copy of it in the lock file.
uint64_t fingerprint(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// What the lock file holds while a replace() swaps: the name the replaced
// file waits under, the new file's identity and the snapshot's fingerprint.
struct Journal {
  std::string parked;
  dev_t device = 0;
  ino_t inode = 0;
  size_t snapshot_size = 0;
  uint64_t snapshot_fingerprint = 0;
};

void writeJournal(int fd, const Journal& journal, const std::string& target) {
  char text[512];
  std::snprintf(text, sizeof text, "parked %s\nours %ju %ju\nsnapshot %zu %016" PRIx64 "\n",
                journal.parked.c_str(), static_cast<uintmax_t>(journal.device),
                static_cast<uintmax_t>(journal.inode), journal.snapshot_size,
                journal.snapshot_fingerprint);
  const std::string bytes = text;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) !=
                                     static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0) {
    throw errnoError(lockPathOf(target), errno);
  }
}

void clearJournal(int fd) { (void)::ftruncate(fd, 0); }

// The journal in the lock file, or nullopt when there is none (or it is not
// one this tool wrote).
std::optional<Journal> readJournal(int fd) {
  char buffer[1024];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return std::nullopt;
  std::istringstream in(std::string(buffer, static_cast<size_t>(n)));
  std::string parked_word, ours_word, snapshot_word;
  uintmax_t device = 0, inode = 0;
  Journal journal;
  in >> parked_word >> journal.parked >> ours_word >> device >> inode >> snapshot_word >>
      journal.snapshot_size >> std::hex >> journal.snapshot_fingerprint;
  if (!in || parked_word != "parked" || ours_word != "ours" || snapshot_word != "snapshot" ||
      !isReplacedName(journal.parked))
    return std::nullopt;
  journal.device = static_cast<dev_t>(device);
  journal.inode = static_cast<ino_t>(inode);
  return journal;
}

// Opens the hidden lock file beside `target` and waits for its lock, at most
// kLockWaitLimit. Where the file system keeps no locks the descriptor comes
// back unlocked: the comparison before the rename still guards the file.
int lockBeside(const std::string& target) {
  const std::string folder = deletingLastPathComponent(target);
  ensurePrivateDirectory(folder);
  const std::string lock_path = lockPathOf(target);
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

SharedFileUpdate::SharedFileUpdate(const std::string& path, const Merge& merge)
    : SharedFileUpdate(canonicalPath(path), -1, merge) {}

SharedFileUpdate::SharedFileUpdate(std::string target, int locked_fd, const Merge& merge)
    : target_(std::move(target)), lock_(locked_fd >= 0 ? locked_fd : lockBeside(target_)) {
  snapshot_ = currentBytes(target_);
  // A killed run's parked file comes back before anything new is noted
  // over its journal - where the lock is really held (taking it again
  // succeeds), so that no living run is between its swaps.
  if (lockFile(lock_.get(), LOCK_EX | LOCK_NB) == 0 && readJournal(lock_.get())) {
    recover(merge);
    snapshot_ = currentBytes(target_);
  }
}

bool SharedFileUpdate::replace(const std::string& bytes, const std::function<void()>& before_check) {
  const std::string folder = deletingLastPathComponent(target_);
  bool written = false;
  {
    TemporaryFile temporary(folder, TemporaryUse::kSafeWrite);
    temporary.writeDurably(bytes, target_);

    if (before_check) before_check();
    // A file that was there and is gone is a read failure, not a change.
    std::optional<std::string> now = snapshot_ ? readFileBytes(target_) : currentBytes(target_);
    if (now != snapshot_) return false;
    if (!snapshot_) {
      written = temporary.commitToNew(target_);
    } else {
      // The recorder may still write between that check and the rename: swap
      // the files, look at what was replaced, and swap back if it is not the
      // snapshot, so a change of the recorder's is never lost - not even
      // when this run is killed between the swaps (the journal).
      Journal journal;
      journal.parked = replacedNameOf(temporary.name());
      struct stat ours;
      if (::fstat(temporary.fd(), &ours) != 0) throw errnoError(target_, errno);
      journal.device = ours.st_dev;
      journal.inode = ours.st_ino;
      journal.snapshot_size = snapshot_->size();
      journal.snapshot_fingerprint = fingerprint(*snapshot_);
      writeJournal(lock_.get(), journal, target_);
      written = temporary.exchangeWith(target_, [this](const std::string& replaced) {
        if (betweenSwapsHook()) betweenSwapsHook()(replaced);
        return readFileBytes(replaced) == *snapshot_;
      });
    }
  }
  // Both files are where they belong, the parked one removed.
  clearJournal(lock_.get());
  if (!written) return false;
  snapshot_ = bytes;
  return true;
}

void SharedFileUpdate::recoverParked(const std::string& path, const Merge& merge) {
  try {
    const std::string target = canonicalPath(path);
    // No lock file: no run of this tool ever replaced the file.
    FileDescriptor fd(::open(lockPathOf(target).c_str(),
                             O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return;
    // Held: that run is between its swaps, alive. Where nothing can be
    // held, a living run cannot be told from a dead one.
    if (lockFile(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    SharedFileUpdate update(target, fd.release(), merge);
  } catch (const std::exception&) {
    // Left as it is for a later run; the command goes on.
  }
}

void SharedFileUpdate::recover(const Merge& merge) {
  const std::optional<Journal> journal = readJournal(lock_.get());
  if (!journal) return;
  const std::string folder = deletingLastPathComponent(target_);
  FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.get() < 0) return;
  const std::string parked_path = appendPath(folder, journal->parked);
  FileDescriptor parked_fd(::openat(folder_fd.get(), journal->parked.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat parked;
  if (parked_fd.get() < 0 || ::fstat(parked_fd.get(), &parked) != 0 || !S_ISREG(parked.st_mode) ||
      parked.st_uid != ::geteuid()) {
    // Nothing parked (the run ended between its clean-up and this note), or
    // nothing this tool parked.
    if (parked_fd.get() < 0 && errno == ENOENT) clearJournal(lock_.get());
    return;
  }
  const auto done = [&] {
    removeEntryIfSame(folder_fd.get(), journal->parked, parked);
    clearJournal(lock_.get());
  };
  // The run's own new file never took the live file's place, or went back.
  if (parked.st_dev == journal->device && parked.st_ino == journal->inode) return done();

  const std::string parked_bytes = readFileBytes(parked_path);
  const bool only_the_snapshot = parked_bytes.size() == journal->snapshot_size &&
                                 fingerprint(parked_bytes) == journal->snapshot_fingerprint;
  struct stat live;
  const bool live_exists = ::stat(target_.c_str(), &live) == 0;
  const bool live_is_that_runs =
      live_exists && live.st_dev == journal->device && live.st_ino == journal->inode;
  const std::string told = "Restored what the recorder last wrote to " + target_ + " from " +
                           parked_path + ", where a killed colloquo-cli run had left it.";
  if (only_the_snapshot && live_exists) return done();
  if (!live_exists || live_is_that_runs) {
    if (::renameat(folder_fd.get(), journal->parked.c_str(), folder_fd.get(),
                   lastPathComponent(target_).c_str()) != 0)
      return;
    syncDirectory(folder);
    clearJournal(lock_.get());
    writeStderrLine(told);
    return;
  }
  // The recorder has written the live file since: it may or may not hold
  // what it wrote before.
  if (!snapshot_) return;
  const std::optional<std::string> merged = merge(parked_bytes, *snapshot_);
  if (!merged) return;
  if (*merged == *snapshot_) return done();
  bool written = false;
  try {
    written = replace(*merged);
  } catch (const std::exception&) {
    writeJournal(lock_.get(), *journal, target_);
    throw;
  }
  if (!written) {
    // Changed again meanwhile: a later run tries again.
    writeJournal(lock_.get(), *journal, target_);
    return;
  }
  done();
  writeStderrLine(told);
}

void setBetweenSwapsHookForTesting(std::function<void(const std::string& parked)> hook) {
  betweenSwapsHook() = std::move(hook);
}

}  // namespace colloquo
