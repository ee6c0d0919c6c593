// The recorder's index as the commands read it: recordings.json parsed, every
// entry's "filePath" resolved, its "createdAt" read, the list sorted, and
// each recording's date and cache name formed as list and the caches do. Then
// the one write the tool makes to it: noting a product in an entry, which must
// leave every other entry and key as it was.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "library/cache_layout.h"
#include "library/discovery.h"
#include "library/errors.h"
#include "library/file_handles.h"
#include "library/index_reader.h"
#include "library/index_update.h"
#include "library/json.h"
#include "library/locations.h"
#include "testutil/scripted_preferences.h"

namespace colloquo {
namespace {

// A home with no scan folders, so only the index contributes recordings.
Locations indexLocations() {
  Locations locations;
  locations.homeDirectory = fuzz::scratchDirectory() + "/home";
  locations.dataDirectory = fuzz::scratchDirectory();
  locations.indexFileURL = fuzz::scratchDirectory() + "/recordings.json";
  locations.currentDirectory = fuzz::scratchDirectory();
  return locations;
}

// Sets "audioExportPath" in the first entry whose "id" is a text and checks
// that the file then holds exactly the index with that one change.
void checkProductNoted(const Locations& locations, const std::string& bytes) {
  Json expected;
  try {
    expected = Json::parse(bytes);
  } catch (const Json::exception&) {
    return;
  }
  if (!expected.is_array()) return;
  Json* target = nullptr;
  for (Json& entry : expected) {
    if (!entry.is_object()) return;
    auto id = entry.find("id");
    if (target == nullptr && id != entry.end() && id->is_string()) target = &entry;
  }
  if (target == nullptr) return;
  const std::string id = (*target)["id"].get<std::string>();
  (*target)["audioExportPath"] = "/exports/x-mixed.m4a";
  try {
    updateIndexEntry(locations, id, "audioExportPath", "/exports/x-mixed.m4a");
  } catch (const CLIError&) {
    return;
  } catch (const PlatformError&) {
    return;
  }
  fuzz::require(
      parseJSON(readFileBytes(locations.indexFileURL), locations.indexFileURL) == expected,
      "index changed beyond the noted product", bytes);
}

}  // namespace
}  // namespace colloquo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace colloquo;
  static const Locations locations = indexLocations();
  static testing::ScriptedPreferences no_save_directory;
  fuzz::writeScratchFile("recordings.json", data, size);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    for (const Recording& recording :
         discoverRecordings(locations, no_save_directory, std::nullopt, EmbeddedDateReader())) {
      fuzz::require(!recording.url.empty() && recording.url[0] == '/',
                    "recording location is not absolute", recording.url);
      std::string created = formatISO8601(recording.created);
      fuzz::require(created.size() == 20 && created.back() == 'Z', "malformed date", created);
      std::string stem = cacheStem(locations, recording.id);
      fuzz::require(!stem.empty() && stem.find('/') == std::string::npos && stem != "." &&
                        stem != "..",
                    "cache name leaves its folder", stem);
    }
  } catch (const CLIError&) {
  } catch (const PlatformError&) {
  }
  checkProductNoted(locations, bytes);
  return 0;
}
