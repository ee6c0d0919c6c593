// Creation dates as the index holds them: ISO 8601 text or seconds since the
// reference date, read by parseCreatedAt and written back by formatISO8601.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "library/index_reader.h"
#include "library/json.h"

namespace colloquo {
namespace {

void checkFormatted(double seconds) {
  std::string text = formatISO8601(seconds);
  fuzz::require(text.size() == 20 && text[4] == '-' && text[10] == 'T' && text.back() == 'Z',
                "malformed date", text);
}

}  // namespace
}  // namespace colloquo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace colloquo;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json as_text = text;
  if (std::optional<double> seconds = parseCreatedAt(&as_text)) {
    fuzz::require(std::isfinite(*seconds), "date is not finite", text);
    checkFormatted(*seconds);
    // A whole-second UTC date inside the years the text form holds reads back
    // as itself.
    if (text.size() == 20 && text.back() == 'Z' && text.compare(0, 4, "0000") != 0)
      fuzz::require(formatISO8601(*seconds) == text, "date does not read back", text);
  }

  // The same bytes as a number of seconds, as a JSON number can hold it.
  if (size >= sizeof(double)) {
    double number;
    std::memcpy(&number, data, sizeof number);
    if (std::isfinite(number)) {
      const Json as_number = number;
      std::optional<double> seconds = parseCreatedAt(&as_number);
      fuzz::require(seconds.has_value() && *seconds == number, "number date changed", text);
      checkFormatted(*seconds);
    }
  }
  return 0;
}
