#include "library/index_update.h"

#include <functional>
#include <optional>
#include <string>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/json.h"
#include "library/paths.h"
#include "library/shared_file.h"

namespace colloquo {

namespace {

// The entry of `id` in `index`: the first object whose "id" is that string.
// Nothing when the index is not an array of objects or has no such entry.
Json* entryOf(Json& index, const std::string& id) {
  if (!index.is_array()) return nullptr;
  for (const auto& entry : index) {
    if (!entry.is_object()) return nullptr;
  }
  for (auto& entry : index) {
    auto found = entry.find("id");
    if (found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == id)
      return &entry;
  }
  return nullptr;
}

bool holds(const Json& entry, const std::string& key, const std::string& value) {
  auto found = entry.find(key);
  return found != entry.end() && found->is_string() &&
         found->get_ref<const std::string&>() == value;
}

// Whether the index as it is now needs no change: no entry to note the value
// in, or the entry already holds it. Anything unreadable is left to the
// locked update, which reports it.
bool nothingToChange(const std::string& index_path, const std::string& id, const std::string& key,
                     const std::string& value) {
  try {
    Json index = parseJSON(readFileBytes(index_path), index_path);
    Json* entry = entryOf(index, id);
    return entry == nullptr || holds(*entry, key, value);
  } catch (const std::exception&) {
    return false;
  }
}

// The live index with the entries of the parked one that it lacks appended;
// nullopt when either is not an array of objects.
std::optional<std::string> mergeIndexes(const std::string& parked_bytes,
                                        const std::string& live_bytes) {
  Json parked, live;
  try {
    parked = parseJSON(parked_bytes, "parked index");
    live = parseJSON(live_bytes, "index");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto objects = [](const Json& index) {
    if (!index.is_array()) return false;
    for (const Json& entry : index) {
      if (!entry.is_object()) return false;
    }
    return true;
  };
  if (!objects(parked) || !objects(live)) return std::nullopt;
  const auto idOf = [](const Json& entry) -> const std::string* {
    auto found = entry.find("id");
    return found != entry.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                      : nullptr;
  };
  bool added = false;
  for (const Json& entry : parked) {
    const std::string* id = idOf(entry);
    bool present = false;
    for (const Json& other : live) {
      const std::string* other_id = idOf(other);
      if (id != nullptr ? other_id != nullptr && *other_id == *id : other == entry) {
        present = true;
        break;
      }
    }
    if (present) continue;
    live.push_back(entry);
    added = true;
  }
  if (!added) return live_bytes;
  return serializeJSON(live);
}

}  // namespace

void recoverParkedIndex(const Locations& locations) {
  SharedFileUpdate::recoverParked(locations.indexFileURL, mergeIndexes);
}

void updateIndexEntry(const Locations& locations, const std::string& id, const std::string& key,
                      const std::string& value, const std::function<void()>& before_second_read) {
  const std::string& index_path = locations.indexFileURL;
  if (!fileExists(index_path)) return;
  refuseProtectedPath(index_path);
  // A write that changes nothing would still race the recorder (and wait for
  // other runs): an entry that already holds the value is left as it is.
  if (nothingToChange(index_path, id, key, value)) return;

  // Held until the new index is in place: runs of this tool queue here.
  SharedFileUpdate update(index_path, mergeIndexes);
  if (!update.snapshot()) return;
  Json index = parseJSON(*update.snapshot(), index_path);
  Json* target = entryOf(index, id);
  if (target == nullptr || holds(*target, key, value)) return;
  (*target)[key] = value;

  // The recorder owns this file and takes no lock: give up rather than
  // overwrite a change made since the snapshot.
  if (!update.replace(serializeJSON(index), before_second_read)) {
    throw CLIError(
        "Index changed during update; cache saved but index left unchanged. Retry when the "
        "recorder is idle.");
  }
}

void updateIndexEntry(const Locations& locations, const std::string& id, const std::string& key,
                      const std::string& value) {
  updateIndexEntry(locations, id, key, value, nullptr);
}

void recordProductInIndex(const Locations& locations, const Recording& recording,
                          const std::string& key, const std::string& product_path) {
  try {
    updateIndexEntry(locations, recording.id, key, product_path);
  } catch (const std::exception& error) {
    writeStderrLine(std::string("Cache is usable; index update skipped: ") + error.what());
  }
}

}  // namespace colloquo
