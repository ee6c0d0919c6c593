#include "library/leftover_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "library/file_handles.h"
#include "library/index_update.h"
#include "library/paths.h"
#include "library/pending_outputs.h"
#include "library/preference_store.h"
#include "library/removal.h"
#include "library/temporary_files.h"

namespace colloquo {
namespace {

// The frames cache's folders themselves: not what symbolic links point at,
// and none that is a mount point or on another file system.
std::vector<std::string> framesFolders(const std::string& frames) {
  std::vector<std::string> folders;
  FileDescriptor frames_fd(::open(frames.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (frames_fd.get() < 0) return folders;
  for (const std::string& name : folderEntryNames(frames_fd.get())) {
    FileDescriptor fd(
        ::openat(frames_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0 && onSameMount(frames_fd.get(), fd.get()))
      folders.push_back(appendPath(frames, name));
  }
  return folders;
}

}  // namespace

void removeLeftoversOfKilledRuns(const Locations& locations, const std::string& preferences_path) {
  // First what a killed run left aside of the recorder's own files.
  recoverParkedIndex(locations);
  recoverParkedPreferences(preferences_path);
  try {
    // Before the data folder's own sweep: the records name other folders.
    removeLeftoversOfPendingOutputs(locations.dataDirectory);
    removeAbandonedTemporaries(locations.dataDirectory, SweptEntries::kFiles);
    removeAbandonedTemporaries(appendPath(locations.dataDirectory, "exports"),
                               SweptEntries::kFiles);
    removeAbandonedTemporaries(appendPath(locations.dataDirectory, "transcripts"),
                               SweptEntries::kFiles);
    for (const std::string& folder : framesFolders(appendPath(locations.dataDirectory, "frames")))
      removeAbandonedTemporaries(folder, SweptEntries::kFiles);
    removeAbandonedTemporaries(deletingLastPathComponent(preferences_path), SweptEntries::kFiles);
    removeAbandonedTemporaries(temporaryDirectory(locations), SweptEntries::kFilesAndWorkFolders);
  } catch (const std::exception&) {
    // A sweep that cannot run leaves things as they were; the command goes on.
  }
}

}  // namespace colloquo
