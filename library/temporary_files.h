// Temporary files and folders that exist only while their owner does: removed
// by their destructor, by an interruption, and - should the process be killed
// outright - never named at all (a file is made unnamed where the file system
// allows and gets a name only as it is put in place) or removed by a later
// run's sweep (removeAbandonedTemporaries).
//
// A sweep must never take what is not provably an abandoned temporary of this
// tool. So every temporary that has a name carries one of temporary_names.h,
// is locked by its owner before that name appears (an unnamed file is locked
// before it is linked, a named one is born under a name no sweep takes while
// young, a work folder gets its marker only once locked), and the sweep
// removes an entry only when it is owned by this user, not a symbolic link,
// on the swept folder's own mount, and its lock is free.
//
// An owner, too, removes only what it made: through the folder it holds open,
// and only while the name still is the file or folder it made (removal.h), so
// a name swapped meanwhile costs nothing of what took its place.
#ifndef COLLOQUO_LIBRARY_TEMPORARY_FILES_H_
#define COLLOQUO_LIBRARY_TEMPORARY_FILES_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "library/file_handles.h"
#include "library/temporary_names.h"

namespace colloquo {

// A new file, mode 0600, open for reading and writing, in `folder`: without
// a name where the file system allows (O_TMPFILE), so that a process killed
// outright leaves nothing, else named newTemporaryFileName(use). It takes
// that name only when it has to (exchangeWith, or an existing destination)
// and for no longer than the step that puts it in place. While the owner
// lives the file holds an advisory lock that tells sweeps it is in use.
// Removed on destruction unless committed.
class TemporaryFile {
 public:
  enum class Naming {
    kUnnamedWherePossible,
    kNamed,  // named from the start, for as long as it lives
  };

  // PlatformError naming the temporary's path when it cannot be made.
  TemporaryFile(const std::string& folder, TemporaryUse use,
                Naming naming = Naming::kUnnamedWherePossible);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // A path that opens the file while it lives: its name in the folder, or
  // for a file without one, the descriptor's entry in /proc/self/fd (which
  // means nothing to a user: messages name the destination instead).
  const std::string& path() const { return path_; }
  bool named() const { return named_; }
  // Its name in its folder, or the name it takes when it needs one.
  const std::string& name() const { return name_; }
  int fd() const { return fd_; }

  // Every file of the tool reaches its place in one sequence: its bytes are
  // written (here, or by whoever was handed path()), made durable with
  // sync(), and one of the renames below puts the file in place, then makes
  // the rename itself durable by syncing the folder.

  // Writes all of `bytes`, then sync(). PlatformError naming `subject` on
  // failure.
  void writeDurably(const std::string& bytes, const std::string& subject);

  // fsync(2) of the file. PlatformError naming `subject` on failure.
  void sync(const std::string& subject);

  // Puts the file at `destination` in one step, replacing what is there (an
  // interruption comes wholly before or after). PlatformError naming
  // `destination` on failure, the temporary then still owned.
  void commitTo(const std::string& destination);

  // Swaps the file with the one at `destination` in one step, then asks
  // `keep` (given the path that now holds the replaced file) whether to stay
  // so; if not, swaps back. Returns whether the new file stayed. The replaced
  // file waits under replacedNameOf(name()), which no sweep takes, and is
  // removed with this owner - unless the swap back failed: then it stays
  // there for a later run to bring back. Where the file system cannot swap, a
  // plain rename stands in and `keep` is not asked; a `keep` that throws
  // counts as no. No interruption comes in between. PlatformError naming
  // `destination` on failure.
  bool exchangeWith(const std::string& destination,
                    const std::function<bool(const std::string&)>& keep);

  // As commitTo, but never replaces an existing `destination`: returns false
  // then (where the file system cannot tell, a plain rename stands in).
  bool commitToNew(const std::string& destination);

  // As commitTo for a file the user named: `check` runs on what is at
  // `destination` (nothing, a file, a link) at the moment of replacing and
  // throws to refuse it, and only the entry it passed is replaced - what
  // appears or changes at `destination` after the check is put back and
  // checked in turn (exchangeWith). A folder there fails as a rename would.
  // CLIError "Refusing to replace <destination>: it keeps changing. Choose
  // another --out path." when it changes at every look.
  void commitChecked(const std::string& destination, const std::function<void()>& check);

 private:
  // Opens the file without a name; false where the file system cannot.
  bool openUnnamed();
  void openNamed(TemporaryUse use);
  void remove();
  // Removes what the file's name holds, if it still is held_. No lock taken.
  void removeNameLocked();
  // Gives the file the name `name` in its folder (a rename, or a link for a
  // file without a name), never over an existing entry. Returns 0 or the
  // errno value.
  int nameLocked(const std::string& name);
  // Puts a file without a name at `destination` if nothing is there. Returns
  // 0 or the errno value (EEXIST: something is).
  int linkNewLocked(const std::string& destination);
  // Registers removeNameLocked with the interruption handler.
  void registerLocked();
  void unregisterLocked();

  std::string folder_;
  std::string name_;
  FileDescriptor folder_fd_{-1};
  std::string path_;
  int fd_ = -1;
  bool named_ = false;
  // What name_ holds: this file, or after an exchange the file it replaced.
  struct stat held_ {};
  uint64_t key_ = 0;
};

// Tests: every later TemporaryFile is made named, as on a file system
// without O_TMPFILE (false: unnamed where possible again).
void nameTemporaryFilesForTesting(bool named);

// A new folder, mode 0700, removed with its contents on destruction. Its
// parent must exist. It is locked while its owner lives and holds the work
// folder marker from the moment it is locked. It is removed through the
// handle its owner holds: should it be moved away and another folder put
// under its name, what was made in it goes and the other folder stays.
// A parent that other users may rename entries in (owned by someone else, or
// writable by others without the sticky bit) is refused with a CLIError that
// says how to fix it: they could swap the folder while its owner writes into
// it by name.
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
  FileDescriptor parent_fd_{-1};
  FileDescriptor fd_{-1};
  uint64_t key_ = 0;
};

// Which entries a sweep looks at besides temporary files.
enum class SweptEntries { kFiles, kFilesAndWorkFolders };

// Removes what runs killed outright left in `folder`: temporary files whose
// lock is free, files still under their birth name once older than any
// creation takes, and (kFilesAndWorkFolders) work folders that hold the
// marker and whose lock is free. Each must be owned by this user, not be a
// symbolic link and lie on the folder's own mount; nothing on another file
// system or below a mount point is touched. A folder that other users may
// rename entries in (owned by someone else, or writable by group or others
// without the sticky bit) is left alone entirely. Never fails; a missing
// folder is fine.
void removeAbandonedTemporaries(const std::string& folder, SweptEntries entries);

// How old a file under its birth name must be before a sweep takes it.
extern const int kBirthNameGraceSeconds;

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_TEMPORARY_FILES_H_
