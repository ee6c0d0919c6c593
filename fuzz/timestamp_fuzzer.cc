// The "--at" times of extract-frames: one timestamp and comma-separated
// lists of them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "library/clock.h"
#include "library/errors.h"

// Feeds one input to both timestamp parsers and requires that each either returns finite,
// non-negative seconds or throws a CLIError with the right message. An exception of another type
// is not caught and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace colloquo;
  // Command-line arguments end at the first NUL.
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  try {
    double seconds = parseTimestamp(text);
    fuzz::require(std::isfinite(seconds) && seconds >= 0, "timestamp out of range", text);
  } catch (const CLIError& error) {
    fuzz::require(error.message() == "Invalid timestamp: " + text, "wrong message", error.message());
  }
  try {
    for (double seconds : parseTimestampList(text))
      fuzz::require(std::isfinite(seconds) && seconds >= 0, "timestamp out of range", text);
  } catch (const CLIError& error) {
    // For "5,x" the list parser reports only "x", so the prefix is all that can be compared here.
    fuzz::require(error.message().rfind("Invalid timestamp: ", 0) == 0, "wrong message",
                  error.message());
  }
  return 0;
}
