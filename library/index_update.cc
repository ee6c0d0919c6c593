#include "library/index_update.h"

#include <functional>
#include <string>

#include "library/errors.h"
#include "library/json.h"
#include "library/shared_file.h"
#include "library/storage.h"

namespace colloquo {

void updateIndexEntry(const Context& ctx, const std::string& id, const std::string& key,
                      const std::string& value,
                      const std::function<void()>& before_second_read) {
  const std::string& index_path = ctx.indexFileURL;
  if (!fileExists(index_path)) return;
  refuseProtectedPath(index_path);

  // Held until the new index is in place: runs of this tool queue here.
  SharedFileUpdate update(index_path);
  if (!update.snapshot()) return;
  Json index = parseJSON(*update.snapshot(), index_path);
  if (!index.is_array()) return;
  for (const auto& entry : index) {
    if (!entry.is_object()) return;
  }
  Json* target = nullptr;
  for (auto& entry : index) {
    auto found = entry.find("id");
    if (found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == id) {
      target = &entry;
      break;
    }
  }
  if (target == nullptr) return;
  (*target)[key] = value;

  // The recorder owns this file and takes no lock: give up rather than
  // overwrite a change made since the snapshot.
  if (!update.replace(serializeJSON(index), before_second_read)) {
    throw CLIError(
        "Index changed during update; cache saved but index left unchanged. Retry when the "
        "recorder is idle.");
  }
}

void updateIndexEntry(const Context& ctx, const std::string& id, const std::string& key,
                      const std::string& value) {
  updateIndexEntry(ctx, id, key, value, nullptr);
}

void recordProductInIndex(const Context& ctx, const Recording& recording, const std::string& key,
                          const std::string& product_path) {
  try {
    updateIndexEntry(ctx, recording.id, key, product_path);
  } catch (const std::exception& error) {
    writeStderrLine(std::string("Cache is usable; index update skipped: ") + error.what());
  }
}

}  // namespace colloquo
