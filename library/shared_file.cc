#include "library/shared_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/paths.h"
#include "library/removal.h"
#include "library/safe_writes.h"
#include "library/temporary_files.h"
#include "library/temporary_names.h"

namespace colloquo {
namespace {

// The whole file open at `fd`, read from its start.
std::string readAllFrom(int fd, const std::string& subject) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errnoError(subject, errno);
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// How often one replace() tries again when the live file was rewritten with
// the snapshot's bytes just before its swap.
constexpr int kReplaceAttempts = 3;
// How often a run writes the recorder's changes back into the live file
// before it leaves them to a later run.
constexpr int kRepairWrites = 8;
// How long a run waits for the write of someone who read its new file in
// the instant it was in place, or the live file just before a repair write,
// and how often it looks.
constexpr auto kSettleLimit = std::chrono::seconds(2);
constexpr auto kSettlePoll = std::chrono::milliseconds(1);

std::chrono::milliseconds& settleLimit() {
  static std::chrono::milliseconds limit = kSettleLimit;
  return limit;
}

// Tells whether anyone opened a file while it was watched (inotify, on the
// file itself, whatever its name). Where it cannot be watched, anyone may
// have.
class OpenWatch {
 public:
  explicit OpenWatch(int file_fd) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    const std::string path = "/proc/self/fd/" + std::to_string(file_fd);
    if (fd_.get() < 0 || ::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN) < 0)
      opened_ = true;
  }

  bool opened() {
    alignas(struct inotify_event) char buffer[4096];
    while (!opened_) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (event->mask & (IN_OPEN | IN_Q_OVERFLOW)) opened_ = true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    return opened_;
  }

 private:
  FileDescriptor fd_;
  bool opened_ = false;
};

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

// A version of the live file: its bytes (nullopt: no file) and what tells it
// from any other version.
struct SharedFileUpdate::LiveFile {
  std::optional<std::string> bytes;
  struct stat info {};
  // Held open while the version is compared: its inode number cannot go to
  // a newer file, which would then look like this one.
  FileDescriptor fd{-1};
};

// What a swap that was undone leaves to repair. While a run's new file was
// in place it was the live file for anyone to read; the recorder may have
// written the file meanwhile (its file came back under the parked name) or
// may still write what it read there (over the file the swap back
// restored, whose changes that write lacks).
struct SharedFileUpdate::Displaced {
  // A change the live file must hold: what `parked` changed from `base`.
  struct Change {
    std::string parked;
    std::string base;
  };
  std::vector<Change> changes;  // oldest first
  // Someone opened a new file of this run's while it was in place, or may
  // have read the live file just before a repair write replaced it: the live
  // file's next version after `baseline` may be made from that and lack a
  // change. The baseline is held open, so that no newer file takes its inode
  // number and looks like it.
  bool awaiting = false;
  struct stat baseline {};
  FileDescriptor baseline_file{-1};
  std::chrono::steady_clock::time_point deadline;
  // The recorder's files that came back under parked names: removed once
  // their changes are in the live file.
  std::vector<std::pair<std::string, struct stat>> returned;
};

SharedFileUpdate::LiveFile SharedFileUpdate::readLive(const std::string& path) {
  LiveFile live;
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  live.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (live.fd.get() < 0) {
    if (errno == ENOENT) return live;
    throw errnoError(path, errno);
  }
  if (::fstat(live.fd.get(), &live.info) != 0) throw errnoError(path, errno);
  if (S_ISDIR(live.info.st_mode)) throw errnoError(path, EISDIR);
  if (!S_ISREG(live.info.st_mode)) throw PlatformError(path, "Not a regular file");
  live.bytes = readAllFrom(live.fd.get(), path);
  return live;
}

SharedFileUpdate::SharedFileUpdate(const std::string& path, const Merge& merge)
    : SharedFileUpdate(canonicalPath(path), -1, merge) {}

SharedFileUpdate::SharedFileUpdate(std::string target, int locked_fd, const Merge& merge)
    : target_(std::move(target)),
      lock_(locked_fd >= 0 ? locked_fd : lockBeside(target_)),
      merge_(merge) {
  snapshot_ = readLive(target_).bytes;
  // A killed run's parked file comes back before anything new is noted
  // over its journal - where the lock is really held (taking it again
  // succeeds), so that no living run is between its swaps.
  if (lockFile(lock_.get(), LOCK_EX | LOCK_NB) == 0 && readJournal(lock_.get())) {
    recover();
    snapshot_ = readLive(target_).bytes;
  }
}

bool SharedFileUpdate::replace(const std::string& bytes, const std::function<void()>& before_check) {
  const std::string folder = deletingLastPathComponent(target_);
  bool written = false;
  for (int attempt = 1; attempt <= kReplaceAttempts && !written; ++attempt) {
    Displaced displaced;
    Swap swap = Swap::kNotSwapped;
    {
      TemporaryFile temporary(folder, TemporaryUse::kSafeWrite);
      temporary.writeDurably(bytes, target_);
      if (attempt == 1 && before_check) before_check();
      const LiveFile live = readLive(target_);
      // A file that was there and is gone is a read failure, not a change.
      if (snapshot_ && !live.bytes) throw errnoError(target_, ENOENT);
      if (live.bytes != snapshot_) break;
      if (!snapshot_) {
        written = temporary.commitToNew(target_);
        break;
      }
      swap = swapIn(temporary, bytes, live, displaced);
    }
    // The swapped files are where they belong, the parked one removed - but
    // for a file of the recorder's that came back, which settle() answers for.
    if (swap == Swap::kSwappedBack && !settle(displaced)) return false;
    clearJournal(lock_.get());
    written = swap == Swap::kKept;
  }
  if (!written) return false;
  snapshot_ = bytes;
  return true;
}

SharedFileUpdate::Swap SharedFileUpdate::swapIn(TemporaryFile& temporary, const std::string& bytes,
                                                const LiveFile& expected, Displaced& displaced) {
  // The recorder may still write between the comparison and the swap: the
  // swap is made only while the live file is still the one compared, then
  // what it replaced is looked at, and the swap undone if that is another
  // file - so a change of the recorder's is never lost, not even when this
  // run is killed between the swaps (the journal).
  Journal journal;
  journal.parked = replacedNameOf(temporary.name());
  struct stat ours;
  if (::fstat(temporary.fd(), &ours) != 0) throw errnoError(target_, errno);
  journal.device = ours.st_dev;
  journal.inode = ours.st_ino;
  journal.snapshot_size = expected.bytes->size();
  journal.snapshot_fingerprint = fingerprint(*expected.bytes);
  writeJournal(lock_.get(), journal, target_);
  OpenWatch readers(temporary.fd());
  TemporaryFile::Exchange seen;
  // Between the swaps the new file is the live one: only the identity of
  // the replaced file is looked at there, nothing that could wait.
  const bool kept = temporary.exchangeWith(
      target_,
      [&](const std::string& parked, const struct stat& replaced) {
        if (!betweenSwapsHook()) return unchangedFile(replaced, expected.info);
        betweenSwapsHook()(parked);
        struct stat now;
        return ::lstat(parked.c_str(), &now) == 0 && unchangedFile(now, expected.info);
      },
      &seen, &expected.info);
  if (kept) return Swap::kKept;
  if (!seen.swapped) return Swap::kNotSwapped;

  // The recorder wrote the file just before the swap: its file is back in
  // place. What it holds beyond the new file - its change, and the new
  // file's own change undone - must survive a write made from the new file
  // by someone who read it meanwhile.
  struct stat restored;
  if (seen.replaced.get() >= 0 && ::fstat(seen.replaced.get(), &restored) == 0) {
    displaced.changes.push_back({readAllFrom(seen.replaced.get(), target_), bytes});
  } else if (::stat(target_.c_str(), &restored) != 0) {
    restored = {};
  }
  // The recorder wrote the file between the swaps, from the new file or
  // from its own: its file came back under the parked name. That write is
  // the one a reader of the new file makes (the recorder writes one file at
  // a time), so none is awaited after it.
  struct stat returned;
  if (seen.returned.get() >= 0 && ::fstat(seen.returned.get(), &returned) == 0) {
    displaced.changes.push_back({readAllFrom(seen.returned.get(), target_), bytes});
    displaced.returned.emplace_back(journal.parked, returned);
  } else if (readers.opened()) {
    displaced.awaiting = true;
    displaced.baseline = restored;
    displaced.baseline_file = std::move(seen.replaced);
    displaced.deadline = std::chrono::steady_clock::now() + settleLimit();
  }
  return Swap::kSwappedBack;
}

bool SharedFileUpdate::settle(Displaced& displaced) {
  const std::string folder = deletingLastPathComponent(target_);
  // What cannot be joined now is left to a later run: the journal names the
  // newest file of the recorder's that came back, which recover() joins
  // into the live file unless that already holds it.
  const auto give_up = [&](const std::string& live_bytes) {
    if (displaced.returned.empty()) return false;
    Journal journal;
    journal.parked = displaced.returned.back().first;
    journal.snapshot_size = live_bytes.size();
    journal.snapshot_fingerprint = fingerprint(live_bytes);
    writeJournal(lock_.get(), journal, target_);
    return false;
  };
  int writes = 0;
  for (;;) {
    const LiveFile live = readLive(target_);
    // Gone: nothing to join into, and nothing made from the new file.
    if (!live.bytes) return give_up("");
    if (displaced.awaiting && !unchangedFile(live.info, displaced.baseline))
      displaced.awaiting = false;
    // The newest change first: each is joined over what it was made from.
    std::optional<std::string> joined = *live.bytes;
    for (auto change = displaced.changes.rbegin(); change != displaced.changes.rend() && joined;
         ++change) {
      joined = merge_(change->parked, *joined, &change->base);
    }
    if (!joined) return give_up(*live.bytes);
    if (*joined != *live.bytes) {
      if (++writes > kRepairWrites) return give_up(*live.bytes);
      TemporaryFile temporary(folder, TemporaryUse::kSafeWrite);
      temporary.writeDurably(*joined, target_);
      struct stat repaired;
      if (::fstat(temporary.fd(), &repaired) != 0) throw errnoError(target_, errno);
      // Whoever read the live file an instant before this write - a reader
      // of the new file, or the recorder on its own - may put what it made
      // of it, without the change just joined, over this file a moment
      // later: the next version is awaited and checked in turn.
      if (swapIn(temporary, *joined, live, displaced) == Swap::kKept) {
        displaced.awaiting = true;
        displaced.baseline = repaired;
        displaced.baseline_file.reset(::fcntl(temporary.fd(), F_DUPFD_CLOEXEC, 0));
        displaced.deadline =
            std::max(displaced.deadline, std::chrono::steady_clock::now() + settleLimit());
      }
      continue;
    }
    if (!displaced.awaiting || std::chrono::steady_clock::now() >= displaced.deadline) break;
    std::this_thread::sleep_for(kSettlePoll);
  }
  FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& [name, info] : displaced.returned) {
    if (folder_fd.get() >= 0) removeEntryIfSame(folder_fd.get(), name, info);
  }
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

void SharedFileUpdate::recover() {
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
  const std::optional<std::string> merged = merge_(parked_bytes, *snapshot_, nullptr);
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

void setSettleLimitForTesting(std::chrono::milliseconds limit) { settleLimit() = limit; }

}  // namespace colloquo
