// The recorder's preference file as interview-mode and the scan folders read
// it, then the write that must keep every other key.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "library/preference_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace colloquo;
  const std::string path = fuzz::writeScratchFile("preferences.plist", data, size);
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::unique_ptr<PreferenceStore> store = newPlistPreferenceStore(path);
  const bool record_mic = store->boolForKey("recordMic");
  store->boolForKey("remuxAudio");
  const std::optional<std::string> save_directory = store->stringForKey("saveDirectory");

  store->setBool("remuxAudio", !record_mic);
  if (!store->synchronize()) return 0;
  fuzz::require(store->boolForKey("remuxAudio") == !record_mic, "written value not kept", input);

  // What was written reads back, with the key the write did not touch.
  std::unique_ptr<PreferenceStore> reread = newPlistPreferenceStore(path);
  fuzz::require(reread->boolForKey("remuxAudio") == !record_mic, "written value lost", input);
  fuzz::require(reread->boolForKey("recordMic") == record_mic, "other key changed", input);
  fuzz::require(reread->stringForKey("saveDirectory") == save_directory, "other key lost", input);
  return 0;
}
