// The recorder's preferences kept in a property list file, read and written
// with libplist.
#include <plist/plist.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "library/errors.h"
#include "library/preference_store.h"
#include "library/storage.h"

namespace colloquo {
namespace {

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct BinaryDeleter {
  void operator()(char* bytes) const { plist_to_bin_free(bytes); }
};
struct XMLDeleter {
  void operator()(char* text) const { plist_to_xml_free(text); }
};

std::string xmlText(plist_t node) {
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &raw, &length);
  std::unique_ptr<char, XMLDeleter> xml(raw);
  return xml ? std::string(xml.get(), length) : std::string();
}

// Whether `binary` reads back as `dictionary`. libplist's binary writer cuts a
// string short at its first invalid UTF-8 sequence (which its XML reader lets
// through), and such a write would change keys this store never set.
bool readsBackAs(plist_t dictionary, const char* binary, uint32_t length) {
  plist_t raw = nullptr;
  plist_from_memory(binary, length, &raw);
  PlistPtr reread(raw);
  return reread && xmlText(reread.get()) == xmlText(dictionary);
}

// What is on disk: the dictionary, or nothing when the file exists but is
// not a readable dictionary (such a file must never be replaced).
std::optional<PlistPtr> loadDictionary(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return PlistPtr(plist_new_dict());
    return std::nullopt;
  }
  std::string bytes;
  try {
    bytes = readFileBytes(path);
  } catch (const PlatformError&) {
    return std::nullopt;
  }
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  PlistPtr owned(root);
  if (!owned || plist_get_node_type(owned.get()) != PLIST_DICT) return std::nullopt;
  return owned;
}

class PlistPreferenceStore : public PreferenceStore {
 public:
  explicit PlistPreferenceStore(std::string path) : path_(std::move(path)) {
    std::optional<PlistPtr> loaded = loadDictionary(path_);
    dictionary_ = loaded ? std::move(*loaded) : PlistPtr(plist_new_dict());
  }

  bool boolForKey(const std::string& key) override {
    auto pending = pending_.find(key);
    if (pending != pending_.end()) return pending->second;
    plist_t node = plist_dict_get_item(dictionary_.get(), key.c_str());
    if (node == nullptr) return false;
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value != 0;
      }
      case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return value != 0;
      }
      case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return value != 0;
      }
      case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        if (text == nullptr || length == 0) return false;
        char first = text[0];
        return first == 'y' || first == 'Y' || first == 't' || first == 'T' ||
               (first >= '1' && first <= '9');
      }
      default:
        return false;
    }
  }

  std::optional<std::string> stringForKey(const std::string& key) override {
    if (pending_.count(key) != 0) return std::nullopt;
    plist_t node = plist_dict_get_item(dictionary_.get(), key.c_str());
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr) return std::nullopt;
    return std::string(text, static_cast<size_t>(length));
  }

  void setBool(const std::string& key, bool value) override { pending_[key] = value; }

  bool synchronize() override {
    if (pending_.empty()) return true;
    // Start from the file as it is now, so keys the recorder wrote since this
    // store was opened survive.
    std::optional<PlistPtr> current = loadDictionary(path_);
    if (!current) return false;
    for (const auto& [key, value] : pending_)
      plist_dict_set_item(current->get(), key.c_str(), plist_new_bool(value ? 1 : 0));
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_bin(current->get(), &raw, &length);
    std::unique_ptr<char, BinaryDeleter> binary(raw);
    if (!binary || length == 0 || !readsBackAs(current->get(), binary.get(), length)) return false;
    try {
      writePrivateFile(std::string(binary.get(), length), path_);
    } catch (const std::exception&) {
      return false;
    }
    dictionary_ = std::move(*current);
    pending_.clear();
    return true;
  }

 private:
  std::string path_;
  PlistPtr dictionary_;
  std::map<std::string, bool> pending_;  // set but not yet written
};

}  // namespace

std::unique_ptr<PreferenceStore> newPlistPreferenceStore(const std::string& plist_path) {
  return std::make_unique<PlistPreferenceStore>(plist_path);
}

}  // namespace colloquo
