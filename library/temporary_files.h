// Temporary files and folders that exist only while their owner does: removed
// by their destructor, by an interruption, and - should the process be killed
// outright - by the next run's removeAbandonedTemporaries.
#ifndef COLLOQUO_LIBRARY_TEMPORARY_FILES_H_
#define COLLOQUO_LIBRARY_TEMPORARY_FILES_H_

#include <cstdint>
#include <functional>
#include <string>

#include "library/context.h"
#include "library/file_handles.h"

namespace colloquo {

// A new file, mode 0600, open for writing. While the owner lives the file
// holds an advisory lock that tells later runs it is in use. Removed on
// destruction unless commitTo() renamed it into place.
class TemporaryFile {
 public:
  // Creates `path`, which must not exist yet; a path ending in "XXXXXX" is
  // made unique as mkstemp(3) does. PlatformError on failure.
  explicit TemporaryFile(const std::string& path);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Renames the file over `destination` in one step (an interruption comes
  // wholly before or after). PlatformError naming `destination` on failure,
  // the temporary then still owned.
  void commitTo(const std::string& destination);

  // Swaps the file with the one at `destination` in one step, then asks
  // `keep` (given the path that now holds the replaced file) whether to stay
  // so; if not, swaps back. Returns whether the new file stayed. The replaced
  // file is removed with this owner. Where the file system cannot swap, a
  // plain rename stands in and `keep` is not asked; a `keep` that throws
  // counts as no. No interruption comes in between. PlatformError naming
  // `destination` on failure.
  bool exchangeWith(const std::string& destination,
                    const std::function<bool(const std::string&)>& keep);

  // As commitTo, but never replaces an existing `destination`: returns false
  // then (where the file system cannot tell, a plain rename stands in).
  bool commitToNew(const std::string& destination);

 private:
  void remove();

  std::string path_;
  int fd_ = -1;
  uint64_t key_ = 0;
};

// A new folder, mode 0700, removed with its contents on destruction. Its
// parent must exist. Like TemporaryFile, it is locked while its owner lives.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& path);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  void remove();

  std::string path_;
  int fd_ = -1;
  uint64_t key_ = 0;
};

// Removes what runs killed outright left in `folder`: entries whose name
// `is_temporary` accepts, owned by this user, not symbolic links, and not
// locked by a living owner. Nothing else is touched; a missing folder is fine.
void removeAbandonedTemporaries(const std::string& folder,
                                const std::function<bool(const std::string&)>& is_temporary);

// Names the tool gives its temporaries: "." + UUID + ".m4a" (exports),
// "." + name + ".tmp-XXXXXX" (safe writes), "colloquo-" + UUID (work folders).
bool isExportTemporaryName(const std::string& name);
bool isSafeWriteTemporaryName(const std::string& name);
bool isWorkFolderName(const std::string& name);

// Sweeps the tool's own folders (the data folder and its exports, transcripts
// and frames caches, the preference file's folder, and the work folders in
// $TMPDIR) with removeAbandonedTemporaries. Never fails.
void removeLeftoversOfKilledRuns(const Context& ctx, const std::string& preferences_path);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_TEMPORARY_FILES_H_
