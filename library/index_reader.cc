#include "library/index_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "library/cache_layout.h"
#include "library/errors.h"
#include "library/file_handles.h"
#include "library/paths.h"

namespace colloquo {
namespace {

constexpr const char* kNotAnArrayMessage =
    "recordings.json must be a JSON array; it has been left unchanged.";

// The item's birth time where the file system records one, else its
// modification time; a symbolic link answers for itself. Nothing when the
// item cannot be examined.
std::optional<double> fileCreationDate(const std::string& path) {
  struct statx info;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0)
    return std::nullopt;
  const struct statx_timestamp* stamp = nullptr;
  if ((info.stx_mask & STATX_BTIME) != 0) stamp = &info.stx_btime;
  else if ((info.stx_mask & STATX_MTIME) != 0) stamp = &info.stx_mtime;
  if (stamp == nullptr) return std::nullopt;
  return static_cast<double>(stamp->tv_sec) + stamp->tv_nsec / 1e9 - kReferenceDateUnixTime;
}

}  // namespace

std::vector<Json> readRecordingIndex(const Locations& locations) {
  if (!fileExists(locations.indexFileURL)) return {};
  Json index = parseJSON(readFileBytes(locations.indexFileURL), locations.indexFileURL);
  if (!index.is_array()) throw CLIError(kNotAnArrayMessage);
  std::vector<Json> entries;
  entries.reserve(index.size());
  for (auto& entry : index) {
    if (!entry.is_object()) throw CLIError(kNotAnArrayMessage);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Recording recordingFromIndexEntry(const std::string& location, const Json& entry) {
  Recording recording;
  const Json* id = nullptr;
  const Json* created_at = nullptr;
  if (entry.is_object()) {
    auto found = entry.find("id");
    if (found != entry.end()) id = &*found;
    found = entry.find("createdAt");
    if (found != entry.end()) created_at = &*found;
    recording.row = entry;
  }
  recording.id = id != nullptr && id->is_string() ? id->get<std::string>() : pathRecordingId(location);
  recording.url = location;
  if (auto created = parseCreatedAt(created_at)) {
    recording.created = *created;
  } else if (auto born = fileCreationDate(location)) {
    recording.created = *born;
  } else {
    recording.created = kDistantPast;
  }
  return recording;
}

}  // namespace colloquo
