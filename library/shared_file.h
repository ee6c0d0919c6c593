// Read-modify-write of a file this tool shares with the recorder (the index
// and the recorder's preference file). This tool's own writers serialise on
// an advisory lock on a sibling lock file, held from the snapshot to the
// rename. The recorder takes no lock and replaces the file whole (a new file
// renamed over it), so every write compares the file with the snapshot again
// and gives up when it changed.
//
// The write swaps the new file with the live one (RENAME_EXCHANGE), only
// while the live file is still the version compared - looked at just before
// the swap - and then looks at what it replaced, swapping back when that is
// another file: for that moment the replaced file - written by the recorder
// an instant before - waits under a hidden ".old" name. Before the swap the
// lock file notes that name and the new file's identity, so that the next
// run can tell, should this one be killed in between, which file is whose
// and bring back the recorder's (recoverParked).
//
// Between the swaps the new file is the live one, for anyone to read; a swap
// back therefore leaves a repair. The recorder may have written the file
// meanwhile, from the new file or from its own: the swap back brings that
// file under the ".old" name instead of the new one. Or it read the new file
// and writes what it made of it after the swap back, over the file the swap
// back restored, whose change that write lacks. So the run keeps the
// replaced file (and any that came back) open, watches whether anyone opened
// its new file while it was in place, and joins what the recorder's files
// changed from the file they were made from into the live file (Merge, with
// a base), with the same compare and swap, waiting up to two seconds for the
// write of such a reader. A repair write is a write like any other: the
// recorder may have read the live file an instant before it and put what it
// made of that - without the change the repair joined - over it a moment
// later. So after each repair write it keeps, the run waits for the live
// file's next version, up to two seconds again, and checks and repairs
// that in turn. Only then does replace() return. Each version compared or
// awaited is held open, so that no newer file takes its inode number and
// looks like it.
//
// What no run can see, since the recorder takes no lock, stays open:
// - a write made from the new file, or from the live file as it was just
//   before a repair write, that lands more than two seconds after the swap
//   back or that repair write (the run then no longer looks);
// - a recorder that writes again and again, each time from the version
//   before the run's latest repair, outlasts the run's eight repair writes:
//   the change is then left to a later run when a file of the recorder's
//   came back under the parked name, and lost otherwise;
// - a recorder that reads the new file and then, all within the instant
//   between the swaps, writes the file and reads that write: its file that
//   came back is taken for the write awaited from the reader, and its next
//   write lacks the change the swap back restored;
// - a run killed while it repairs: a file of the recorder's that came back
//   stays under its ".old" name, kept, but is brought back only if the
//   journal still names it;
// - where the file system cannot swap (no RENAME_EXCHANGE), a plain rename
//   stands in, and a recorder's file renamed in the instant between the last
//   look and the rename is replaced;
// - a writer that rewrites the file in place rather than replacing it whole,
//   within one tick of the file system's clock and at the same size, looks
//   unchanged;
// - a change of the recorder's that was made from the snapshot and lands
//   after a kept swap replaces this run's change (the run's own change is
//   lost, never the recorder's).
#ifndef COLLOQUO_LIBRARY_SHARED_FILE_H_
#define COLLOQUO_LIBRARY_SHARED_FILE_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "library/file_handles.h"
#include "library/temporary_files.h"

namespace colloquo {

class SharedFileUpdate {
 public:
  // Joins what a file of the recorder's holds into the live one: the bytes
  // to write (the live ones when there is nothing to join), or nullopt when
  // the two cannot be joined. With `base` - the file `parked` was made from
  // - what `parked` changed from it is carried over (added, changed and
  // removed keys), except where the live file changed the same key too;
  // without it, the keys of `parked` that the live file lacks are added.
  using Merge = std::function<std::optional<std::string>(
      const std::string& parked, const std::string& live, const std::string* base)>;

  // Follows symbolic links to the file they name (a linked file is updated
  // where it lives), takes the lock (waiting for other runs of this tool),
  // brings back what a killed run left parked (as recoverParked, with
  // `merge`) and reads the snapshot. PlatformError when the lock or the file
  // cannot be had; refuses protected paths.
  SharedFileUpdate(const std::string& path, const Merge& merge);
  SharedFileUpdate(const SharedFileUpdate&) = delete;
  SharedFileUpdate& operator=(const SharedFileUpdate&) = delete;

  // The file's bytes when the lock was taken; nullopt when it did not exist.
  const std::optional<std::string>& snapshot() const { return snapshot_; }

  // Writes `bytes` in place of the file in one step, unless the file is no
  // longer the snapshot; returns whether it was written. A swap that had to
  // be undone is followed by the repair described above, so the recorder's
  // changes are in the live file when this returns. `before_check` runs once
  // the new bytes are on disk, just before the comparison (tests use it to
  // play the recorder). Write failures throw as writePrivateFile's do.
  bool replace(const std::string& bytes, const std::function<void()>& before_check = nullptr);

  // Brings back what a run killed between the swaps of replace() left aside
  // beside `path`. When the live file is still that run's, or gone, the
  // parked file takes its place whole; when the recorder has written the
  // live file since, `merge` joins what the parked file holds into it. A
  // parked file that only holds what that run rightly replaced, or its own
  // new file, is removed. Says so in one standard-error line when something
  // came back. Done under the lock; skipped while another run holds it, and
  // where the file system keeps no locks. Never fails.
  static void recoverParked(const std::string& path, const Merge& merge);

 private:
  struct LiveFile;
  struct Displaced;
  enum class Swap { kKept, kNotSwapped, kSwappedBack };

  // The live file as it is now.
  static LiveFile readLive(const std::string& path);
  // Takes over `locked_fd`, the lock file's descriptor with the lock held.
  SharedFileUpdate(std::string target, int locked_fd, const Merge& merge);
  void recover();
  // Puts `temporary` (holding `bytes`) in place of the live file while that
  // still is `expected`; notes in `displaced` what a swap back leaves to
  // repair.
  Swap swapIn(TemporaryFile& temporary, const std::string& bytes, const LiveFile& expected,
              Displaced& displaced);
  // Carries what `displaced` holds into the live file (see above). False
  // when it gave up, leaving the journal to a later run.
  bool settle(Displaced& displaced);

  std::string target_;
  FileDescriptor lock_{-1};
  Merge merge_;
  std::optional<std::string> snapshot_;
};

// Tests: runs `hook` (given the parked file's path) just after every first
// swap - of replace(), and of the writes that repair a swap undone - before
// the replaced file is looked at (nullptr: no hook). A test plays a recorder
// that wrote an instant before the swap or reads the new file, or kills the
// run there.
void setBetweenSwapsHookForTesting(std::function<void(const std::string& parked)> hook);

// Tests: how long a run waits for the write of whoever read its new file, or
// the live file just before a repair write (two seconds unless set).
void setSettleLimitForTesting(std::chrono::milliseconds limit);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_SHARED_FILE_H_
