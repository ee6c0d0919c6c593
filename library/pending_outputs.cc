#include "library/pending_outputs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "library/file_handles.h"
#include "library/removal.h"
#include "library/safe_writes.h"
#include "library/temporary_names.h"

namespace colloquo {

PendingOutput::PendingOutput(const std::string& data_directory, const std::string& folder) {
  try {
    ensurePrivateDirectory(data_directory);
    auto record = std::make_unique<TemporaryFile>(data_directory, TemporaryUse::kPendingOutput,
                                                  TemporaryFile::Naming::kNamed);
    record->writeDurably(folder, record->path());
    // The record outlasts a power loss as surely as the export's temporary.
    syncDirectory(data_directory);
    record_ = std::move(record);
  } catch (const std::exception&) {
    // The export goes on; only a kill's leftovers would wait for a later
    // export into that folder.
  }
}

void removeLeftoversOfPendingOutputs(const std::string& data_directory) {
  FileDescriptor folder(::open(data_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info;
  if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0 || othersMayRenameIn(info)) return;
  for (const std::string& name : folderEntryNames(folder.get())) {
    if (!isPendingOutputName(name)) continue;
    FileDescriptor fd(::openat(folder.get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat held;
    if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        held.st_uid != ::geteuid() || held.st_dev != info.st_dev)
      continue;
    // A living export holds its record's lock.
    if (lockFile(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    char text[PATH_MAX];
    const ssize_t n = ::pread(fd.get(), text, sizeof text, 0);
    const std::string recorded(text, n > 0 ? static_cast<size_t>(n) : 0);
    if (!recorded.empty() && recorded[0] == '/' && recorded.find('\0') == std::string::npos)
      removeAbandonedTemporaries(recorded, SweptEntries::kFiles);
    removeEntryIfSame(folder.get(), name, held);
  }
}

}  // namespace colloquo
