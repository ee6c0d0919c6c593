// Exports into folders that no start-up sweep looks into (a folder named
// with --out). While one runs, a record in the data folder names its folder,
// so that should the run be killed outright, the next run - whatever its
// command - sweeps that folder for what it left (on a file system that could
// not give the export a file without a name, a hidden temporary).
#ifndef COLLOQUO_LIBRARY_PENDING_OUTPUTS_H_
#define COLLOQUO_LIBRARY_PENDING_OUTPUTS_H_

#include <memory>
#include <string>

#include "library/temporary_files.h"

namespace colloquo {

// The record of one export into `folder`, kept in `data_directory` (made
// privately when missing) as a hidden ".colloquo-<UUID>.out" file that holds
// the folder's path and is locked while its owner lives. Removed on
// destruction. A record that cannot be made leaves only the clean-up of a
// killed run to a later export into that folder: it never fails the export.
class PendingOutput {
 public:
  PendingOutput(const std::string& data_directory, const std::string& folder);
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

 private:
  std::unique_ptr<TemporaryFile> record_;
};

// For each record in `data_directory` whose owner has died: sweeps the
// folder it names (removeAbandonedTemporaries, so only the tool's own
// abandoned temporaries go, and nothing in a folder others may rename entries
// in), then removes the record. Records of living runs stay. Never fails.
void removeLeftoversOfPendingOutputs(const std::string& data_directory);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_PENDING_OUTPUTS_H_
