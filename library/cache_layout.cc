#include "library/cache_layout.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "library/locations.h"
#include "library/paths.h"
#include "library/recording.h"

namespace colloquo {
namespace {

constexpr int32_t kMaxStemCharacters = 159;

// Letters, marks, digits, "-" and "_" only, and at most 159 user-perceived
// characters. Invalid UTF-8 never qualifies.
bool isUsableStem(const std::string& id) {
  if (id.empty() || id.size() > static_cast<size_t>(INT32_MAX)) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(id.data());
  int32_t length = static_cast<int32_t>(id.size());
  int32_t scalars = 0;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
    ++scalars;
    if (c == '-' || c == '_') continue;
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0) return false;
  }
  if (scalars <= kMaxStemCharacters) return true;

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> text(
      utext_openUTF8(nullptr, id.data(), length, &status), &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
  if (U_FAILURE(status)) return false;
  ubrk_setUText(breaks.get(), text.get(), &status);
  if (U_FAILURE(status)) return false;
  int32_t characters = 0;
  ubrk_first(breaks.get());
  while (ubrk_next(breaks.get()) != UBRK_DONE) {
    if (++characters > kMaxStemCharacters) return false;
  }
  return true;
}

}  // namespace

std::string pathRecordingId(const std::string& path) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : canonicalPath(path)) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(hash));
  return std::string("file-") + hex;
}

std::string cacheStem(const Locations& locations, const std::string& id) {
  // Cache names add at most "-system.m4a" to the stem and must stay within
  // the file system's 255-byte name limit; a long non-ASCII id exceeds it
  // with far fewer characters.
  constexpr size_t kNameMax = 255;
  constexpr size_t kLongestSuffix = sizeof("-system.m4a") - 1;
  if (isUsableStem(id) && id.size() + kLongestSuffix <= kNameMax) return id;
  // The id read as a plain file path: no "~" expansion, no URL form.
  return pathRecordingId(againstCurrentDirectory(locations, id));
}

std::string cachedAudioExportURL(const Locations& locations, const Recording& recording) {
  return appendPath(locations.dataDirectory,
                    "exports/" + cacheStem(locations, recording.id) + "-mixed.m4a");
}

std::string cachedTranscriptURL(const Locations& locations, const Recording& recording) {
  return appendPath(locations.dataDirectory,
                    "transcripts/" + cacheStem(locations, recording.id) + ".md");
}

}  // namespace colloquo
