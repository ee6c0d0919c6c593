// The recorder's preferences kept in a property list file, read and written
// with libplist.
#include <plist/plist.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/preference_store.h"
#include "library/shared_file.h"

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

// libplist reads, copies and frees nested containers by recursion: documents
// nested deeper than this (far beyond any real preference file) are refused
// before they reach it.
constexpr size_t kMaxPlistDepth = 512;

uint64_t readBigEndian(const std::string& bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

// Depth of a binary property list's object graph, walked without recursion.
// A malformed table is left for libplist to reject; a reference cycle counts
// as too deep.
bool binaryPlistWithinDepth(const std::string& bytes) {
  constexpr size_t kHeader = 8, kTrailer = 32;
  if (bytes.size() < kHeader + kTrailer) return true;
  const size_t trailer = bytes.size() - kTrailer;
  const size_t offset_width = static_cast<uint8_t>(bytes[trailer + 6]);
  const size_t ref_width = static_cast<uint8_t>(bytes[trailer + 7]);
  const uint64_t count = readBigEndian(bytes, trailer + 8, 8);
  const uint64_t top = readBigEndian(bytes, trailer + 16, 8);
  const uint64_t table = readBigEndian(bytes, trailer + 24, 8);
  if (offset_width == 0 || offset_width > 8 || ref_width == 0 || ref_width > 8 || top >= count ||
      table >= trailer || count > (trailer - table) / offset_width) {
    return true;
  }
  auto objectOffset = [&](uint64_t index) {
    return readBigEndian(bytes, static_cast<size_t>(table + index * offset_width), offset_width);
  };
  // The deepest level each object was reached at; revisited only when
  // reached deeper, so shared objects cost little.
  std::vector<size_t> reached(static_cast<size_t>(count), 0);
  std::vector<std::pair<uint64_t, size_t>> pending = {{top, 1}};
  while (!pending.empty()) {
    auto [index, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxPlistDepth) return false;
    if (reached[index] >= depth) continue;
    reached[index] = depth;
    uint64_t offset = objectOffset(index);
    if (offset < kHeader || offset >= table) continue;
    uint8_t marker = static_cast<uint8_t>(bytes[offset]);
    uint8_t type = marker >> 4;
    if (type != 0xA && type != 0xC && type != 0xD) continue;  // not a container
    uint64_t items = marker & 0x0F;
    size_t refs = offset + 1;
    if (items == 0x0F) {
      if (refs >= table) continue;
      uint8_t int_marker = static_cast<uint8_t>(bytes[refs]);
      size_t width = size_t{1} << (int_marker & 0x0F);
      if ((int_marker >> 4) != 0x1 || width > 8 || refs + 1 + width > table) continue;
      items = readBigEndian(bytes, refs + 1, width);
      refs += 1 + width;
    }
    if (type == 0xD) items *= 2;  // keys, then values
    if (items > (table - refs) / ref_width) continue;
    for (uint64_t i = 0; i < items; ++i) {
      uint64_t child = readBigEndian(bytes, static_cast<size_t>(refs + i * ref_width), ref_width);
      if (child < count) pending.emplace_back(child, depth + 1);
    }
  }
  return true;
}

// Element nesting of an XML property list; comments, declarations and CDATA
// sections do not nest.
bool xmlPlistWithinDepth(const std::string& bytes) {
  size_t depth = 0;
  size_t at = 0;
  while ((at = bytes.find('<', at)) != std::string::npos) {
    auto skipPast = [&](const char* end) {
      size_t found = bytes.find(end, at);
      at = found == std::string::npos ? bytes.size() : found + std::char_traits<char>::length(end);
    };
    if (bytes.compare(at, 4, "<!--") == 0) {
      skipPast("-->");
    } else if (bytes.compare(at, 9, "<![CDATA[") == 0) {
      skipPast("]]>");
    } else if (bytes.compare(at, 2, "<?") == 0 || bytes.compare(at, 2, "<!") == 0) {
      skipPast(">");
    } else if (bytes.compare(at, 2, "</") == 0) {
      if (depth > 0) --depth;
      skipPast(">");
    } else {
      size_t close = bytes.find('>', at);
      if (close == std::string::npos) break;
      if (bytes[close - 1] != '/' && ++depth > kMaxPlistDepth) return false;
      at = close + 1;
    }
  }
  return true;
}

bool plistWithinDepth(const std::string& bytes) {
  return bytes.compare(0, 6, "bplist") == 0 ? binaryPlistWithinDepth(bytes)
                                            : xmlPlistWithinDepth(bytes);
}

// The dictionary in `bytes` (nullopt: no file), or nothing when they are not
// a readable dictionary (such a file must never be replaced).
std::optional<PlistPtr> parseDictionary(const std::optional<std::string>& bytes) {
  if (!bytes) return PlistPtr(plist_new_dict());
  if (bytes->empty() || bytes->size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  if (!plistWithinDepth(*bytes)) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
  PlistPtr owned(root);
  if (!owned || plist_get_node_type(owned.get()) != PLIST_DICT) return std::nullopt;
  return owned;
}

// What is on disk now.
std::optional<PlistPtr> loadDictionary(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return parseDictionary(std::nullopt);
    return std::nullopt;
  }
  try {
    return parseDictionary(readFileBytes(path));
  } catch (const PlatformError&) {
    return std::nullopt;
  }
}

// The binary form of `dictionary`, or nothing when libplist cannot write it
// faithfully.
std::optional<std::string> binaryOf(plist_t dictionary) {
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_bin(dictionary, &raw, &length);
  std::unique_ptr<char, BinaryDeleter> binary(raw);
  if (!binary || length == 0 || !readsBackAs(dictionary, binary.get(), length)) return std::nullopt;
  return std::string(binary.get(), length);
}

// The live preferences with the keys of the parked ones that they lack;
// nothing when either is not a readable dictionary.
std::optional<std::string> mergePreferences(const std::string& parked_bytes,
                                            const std::string& live_bytes) {
  std::optional<PlistPtr> parked = parseDictionary(parked_bytes);
  std::optional<PlistPtr> live = parseDictionary(live_bytes);
  if (!parked || !live) return std::nullopt;
  bool added = false;
  plist_dict_iter raw_iter = nullptr;
  plist_dict_new_iter(parked->get(), &raw_iter);
  std::unique_ptr<void, decltype(&std::free)> iter(raw_iter, &std::free);
  for (;;) {
    char* raw_key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(parked->get(), iter.get(), &raw_key, &value);
    std::unique_ptr<char, decltype(&std::free)> key(raw_key, &std::free);
    if (!key || value == nullptr) break;
    if (plist_dict_get_item(live->get(), key.get()) != nullptr) continue;
    plist_dict_set_item(live->get(), key.get(), plist_copy(value));
    added = true;
  }
  if (!added) return live_bytes;
  return binaryOf(live->get());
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
    try {
      // Start from the file as it is now, so keys the recorder wrote since
      // this store was opened survive; other runs of this tool wait.
      SharedFileUpdate update(path_, mergePreferences);
      std::optional<PlistPtr> current = parseDictionary(update.snapshot());
      if (!current) return false;
      for (const auto& [key, value] : pending_)
        plist_dict_set_item(current->get(), key.c_str(), plist_new_bool(value ? 1 : 0));
      std::optional<std::string> binary = binaryOf(current->get());
      if (!binary || !update.replace(*binary)) return false;
      dictionary_ = std::move(*current);
    } catch (const std::exception&) {
      return false;
    }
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

void recoverParkedPreferences(const std::string& plist_path) {
  SharedFileUpdate::recoverParked(plist_path, mergePreferences);
}

}  // namespace colloquo
