// Removing what this tool made, through the folder handles it holds, never by
// path: a name can be made to point elsewhere between a check and a removal
// (another user swapping entries in a shared folder, a mount placed inside a
// folder), a held folder cannot. Every entry is looked at before it goes and
// is removed only while it still is what was looked at, and nothing on
// another file system or below a mount point is ever touched.
#ifndef COLLOQUO_LIBRARY_REMOVAL_H_
#define COLLOQUO_LIBRARY_REMOVAL_H_

#include <sys/stat.h>

#include <string>

namespace colloquo {

// Whether two stat results describe the same file (device and inode).
bool sameFile(const struct stat& a, const struct stat& b);

// Whether the entry `name` of the folder open at `folder_fd` is still `held`
// (not following a symbolic link).
bool stillNamed(int folder_fd, const std::string& name, const struct stat& held);

// Whether the folder open at `inner_fd` lies on the same mount as the folder
// open at `outer_fd`: the same file system (st_dev) and, where the kernel
// tells, the same mount and not a mount point itself (a bind mount of a
// folder on the same file system has the same st_dev).
bool onSameMount(int outer_fd, int inner_fd);

// Removes the entry `name` of the folder open at `folder_fd` (a file, link or
// empty folder) when it still is `held`. Returns whether it went.
bool removeEntryIfSame(int folder_fd, const std::string& name, const struct stat& held);

// Removes everything inside the folder open at `fd` that lies on its mount:
// symbolic links are removed, never followed; a mount point, whatever lies
// on another file system, and folders nested deeper than a limit stay (with
// the folders that hold them). Never fails.
void removeContentsAt(int fd);

// Removes the folder `name` of the folder open at `parent_fd` with
// everything in it, when it still is the folder open at `fd` (the one this
// run made or checked). A worker that adds a file meanwhile is outlasted by
// a few attempts. Never fails.
void removeFolderThrough(int parent_fd, const std::string& name, int fd);

// Whether anyone but this user (and root) could rename entries of the folder
// `info` describes: then a name in it proves nothing about who made what it
// names.
bool othersMayRenameIn(const struct stat& folder);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_REMOVAL_H_
