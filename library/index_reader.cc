#include "library/index_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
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

// 1990-01-01T00:00:00Z: no recording this tool meets is older, and a
// container date before it is a header left at zero or damaged.
constexpr double kEarliestEmbeddedDate = 631152000.0 - kReferenceDateUnixTime;

// The earlier of the item's birth time (where the file system records one)
// and its modification time; a symbolic link answers for itself. Nothing when
// the item cannot be examined.
std::optional<double> fileSystemDate(const std::string& path) {
  struct statx info;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0)
    return std::nullopt;
  auto seconds = [](const struct statx_timestamp& stamp) {
    return static_cast<double>(stamp.tv_sec) + stamp.tv_nsec / 1e9 - kReferenceDateUnixTime;
  };
  std::optional<double> date;
  if ((info.stx_mask & STATX_MTIME) != 0) date = seconds(info.stx_mtime);
  if ((info.stx_mask & STATX_BTIME) != 0) {
    const double born = seconds(info.stx_btime);
    if (!date || born < *date) date = born;
  }
  return date;
}

std::optional<double> embeddedDate(const std::string& location,
                                   const EmbeddedDateReader& embedded_date) {
  if (!embedded_date) return std::nullopt;
  std::optional<std::string> text = embedded_date(location);
  if (!text) return std::nullopt;
  const Json value(*text);
  std::optional<double> date = parseCreatedAt(&value);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      kReferenceDateUnixTime;
  if (!date || !(*date >= kEarliestEmbeddedDate) || *date > now) return std::nullopt;
  return date;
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

double recordedDate(const std::string& location, const EmbeddedDateReader& embedded_date) {
  if (std::optional<double> date = embeddedDate(location, embedded_date)) return *date;
  if (std::optional<double> date = fileSystemDate(location)) return *date;
  return kDistantPast;
}

Recording recordingFromIndexEntry(const std::string& location, const Json& entry,
                                  const EmbeddedDateReader& embedded_date) {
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
  // The recorder's own date stands as it is; only a file without one is
  // dated from what the file itself holds.
  std::optional<double> created = parseCreatedAt(created_at);
  recording.created = created ? *created : recordedDate(location, embedded_date);
  return recording;
}

}  // namespace colloquo
