// The recorder's index as the commands read it: recordings.json parsed, every
// entry's "filePath" resolved, its "createdAt" read, the list sorted, and
// each recording's date and cache name formed as list and the caches do.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "library/context.h"
#include "library/discovery.h"
#include "library/errors.h"
#include "library/index_reader.h"
#include "library/storage.h"

namespace colloquo {
namespace {

// A home with no scan folders, so only the index contributes recordings.
Context indexContext() {
  Context ctx;
  ctx.homeDirectory = fuzz::scratchDirectory() + "/home";
  ctx.dataDirectory = fuzz::scratchDirectory();
  ctx.indexFileURL = fuzz::scratchDirectory() + "/recordings.json";
  ctx.currentDirectory = fuzz::scratchDirectory();
  return ctx;
}

}  // namespace
}  // namespace colloquo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace colloquo;
  static const Context ctx = indexContext();
  fuzz::writeScratchFile("recordings.json", data, size);
  try {
    for (const Recording& recording : discoverRecordings(ctx, std::nullopt)) {
      fuzz::require(!recording.url.empty() && recording.url[0] == '/',
                    "recording location is not absolute", recording.url);
      std::string created = formatISO8601(recording.created);
      fuzz::require(created.size() == 20 && created.back() == 'Z', "malformed date", created);
      std::string stem = cacheStem(ctx, recording.id);
      fuzz::require(!stem.empty() && stem.find('/') == std::string::npos && stem != "." &&
                        stem != "..",
                    "cache name leaves its folder", stem);
    }
  } catch (const CLIError&) {
  } catch (const PlatformError&) {
  }
  return 0;
}
