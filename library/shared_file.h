// Read-modify-write of a file this tool shares with the recorder (the index
// and the recorder's preference file). This tool's own writers serialise on
// an advisory lock on a sibling lock file, held from the snapshot to the
// rename. The recorder takes no lock, so every write compares the file with
// the snapshot again just before the rename and gives up when it changed.
#ifndef COLLOQUO_LIBRARY_SHARED_FILE_H_
#define COLLOQUO_LIBRARY_SHARED_FILE_H_

#include <functional>
#include <optional>
#include <string>

#include "library/file_handles.h"

namespace colloquo {

class SharedFileUpdate {
 public:
  // Follows symbolic links to the file they name (a linked file is updated
  // where it lives), takes the lock (waiting for other runs of this tool) and
  // reads the snapshot. PlatformError when the lock or the file cannot be
  // had; refuses protected paths.
  explicit SharedFileUpdate(const std::string& path);
  SharedFileUpdate(const SharedFileUpdate&) = delete;
  SharedFileUpdate& operator=(const SharedFileUpdate&) = delete;

  // The file's bytes when the lock was taken; nullopt when it did not exist.
  const std::optional<std::string>& snapshot() const { return snapshot_; }

  // Writes `bytes` in place of the file in one step, unless the file is no
  // longer the snapshot; returns whether it was written. `before_check` runs
  // once the new bytes are on disk, just before the comparison (tests use it
  // to play the recorder). Write failures throw as writePrivateFile's do.
  bool replace(const std::string& bytes, const std::function<void()>& before_check = nullptr);

 private:
  std::string target_;
  FileDescriptor lock_{-1};
  std::optional<std::string> snapshot_;
};

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_SHARED_FILE_H_
