// Read-modify-write of a file this tool shares with the recorder (the index
// and the recorder's preference file). This tool's own writers serialise on
// an advisory lock on a sibling lock file, held from the snapshot to the
// rename. The recorder takes no lock, so every write compares the file with
// the snapshot again just before the rename and gives up when it changed.
//
// The write swaps the new file with the live one and looks at what it
// replaced, swapping back when that is not the snapshot: for that moment the
// file it replaced - maybe written by the recorder an instant before - waits
// under a hidden ".old" name. Before the swap the lock file notes that name
// and the new file's identity, so that the next run can tell, should this
// one be killed in between, which file is whose and bring back the
// recorder's (recoverParked).
#ifndef COLLOQUO_LIBRARY_SHARED_FILE_H_
#define COLLOQUO_LIBRARY_SHARED_FILE_H_

#include <functional>
#include <optional>
#include <string>

#include "library/file_handles.h"

namespace colloquo {

class SharedFileUpdate {
 public:
  // Joins a parked file into the live one: the bytes to write (the live ones
  // when the live file already holds everything), or nullopt when the two
  // cannot be joined.
  using Merge =
      std::function<std::optional<std::string>(const std::string& parked, const std::string& live)>;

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
  // longer the snapshot; returns whether it was written. `before_check` runs
  // once the new bytes are on disk, just before the comparison (tests use it
  // to play the recorder). Write failures throw as writePrivateFile's do.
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
  // Takes over `locked_fd`, the lock file's descriptor with the lock held.
  SharedFileUpdate(std::string target, int locked_fd, const Merge& merge);
  void recover(const Merge& merge);

  std::string target_;
  FileDescriptor lock_{-1};
  std::optional<std::string> snapshot_;
};

// Tests: runs `hook` (given the parked file's path) in every replace() just
// after the first swap, before the replaced file is looked at (nullptr: no
// hook). A test plays a recorder that wrote an instant before the swap, or
// kills the run there.
void setBetweenSwapsHookForTesting(std::function<void(const std::string& parked)> hook);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_SHARED_FILE_H_
