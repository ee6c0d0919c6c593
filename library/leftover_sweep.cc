#include "library/leftover_sweep.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library/index_update.h"
#include "library/paths.h"
#include "library/preference_store.h"
#include "library/temporary_files.h"

namespace colloquo {
namespace {

// The frames cache's folders themselves, not what symbolic links point at.
std::vector<std::string> framesFolders(const std::string& frames) {
  std::vector<std::string> folders;
  std::error_code error;
  for (std::filesystem::directory_iterator it(frames, error), end; !error && it != end;
       it.increment(error)) {
    if (it->symlink_status(error).type() == std::filesystem::file_type::directory)
      folders.push_back(it->path().string());
  }
  return folders;
}

}  // namespace

void removeLeftoversOfKilledRuns(const Locations& locations, const std::string& preferences_path) {
  // First what a killed run left aside of the recorder's own files.
  recoverParkedIndex(locations);
  recoverParkedPreferences(preferences_path);
  try {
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
