// The owners of open file descriptors and folder listings, the one read-all
// and write-all loops, standard-error writes and file locks.
#ifndef COLLOQUO_LIBRARY_FILE_HANDLES_H_
#define COLLOQUO_LIBRARY_FILE_HANDLES_H_

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace colloquo {

// Owns a file descriptor (negative: none) and closes it on destruction.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, returning close(2)'s result: a deferred write error may only
  // show here.
  int close();
  // Closes the descriptor held, if any, and takes `fd` instead.
  void reset(int fd);

 private:
  int fd_;
};

// Closes a folder listing; for std::unique_ptr<DIR, DirectoryCloser>.
struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// The names in the folder open at `fd`, without "." and "..", read from its
// start; empty when it cannot be listed.
std::vector<std::string> folderEntryNames(int fd);

// The whole file. PlatformError on failure, and for anything but a regular
// file ("Not a regular file"): a FIFO or device is refused, never waited on.
std::string readFileBytes(const std::string& path);

// What identifies one version of a file without reading it: a file written
// or replaced, by this tool or by hand, gets another stamp (its change time
// moves, and the system sets that time itself).
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNanoseconds = 0;
  int64_t changedNanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file `path` names (symbolic links followed); false when
// it cannot be looked at.
bool fileStamp(const std::string& path, FileStamp& stamp);

// What readSmallRegularFile found.
struct SmallFile {
  bool missing = false;  // nothing at the path (or a link to nothing)
  std::string problem;   // why it was not read, as a reason a warning can
                         // name; empty when read (or missing)
  std::string bytes;     // the whole file, when read
  FileStamp stamp;       // of the file that was read
};

// Reads the regular file at `path` (links followed) if it holds at most
// `limit` bytes, or says why not: missing, a system error's text, "not a
// regular file" (a FIFO or device is never waited on), or "larger than N
// MiB" (N = limit in MiB). The bytes read stay within the limit even when
// the file grows meanwhile. Never throws for what it finds on disk.
SmallFile readSmallRegularFile(const std::string& path, size_t limit);

// PlatformError(path, "Not a regular file") when something exists at `path`
// that is neither a regular file nor a folder (a FIFO, socket or device):
// for readers that open by name and would wait on a FIFO.
void refuseSpecialFile(const std::string& path);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes.
// Returns 0, or the errno value of the write that failed.
int writeAll(int fd, const std::string& bytes);

// writeAll to standard error that never raises SIGPIPE: a reader that went
// away (`2>&1 | grep -q ...`) costs the warning, not the run.
int writeToStandardError(const std::string& bytes);

// flock(2) on `fd` with `operation`, retried when a signal interrupts it.
// Returns 0 or the errno value.
int lockFile(int fd, int operation);

// Whether a lockFile error means the file system keeps no locks (NFS without
// its lock service, some FUSE file systems) rather than that the lock is held.
bool locksUnsupported(int error);

// Tests: every later lockFile call fails with `error` (0: real locks again).
void failFileLocksForTesting(int error);

// Best effort: makes a rename inside `directory` durable. The renamed file is
// in place either way, so a folder that cannot be synced is no failure.
void syncDirectory(const std::string& directory);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_FILE_HANDLES_H_
