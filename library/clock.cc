#include "library/clock.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace colloquo {

std::string formatClock(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0;
  double whole = std::trunc(seconds);
  int64_t n = 0;
  if (whole >= 9.2e18) {
    n = INT64_MAX;  // beyond any real duration; kept from overflowing
  } else if (whole > 0) {
    n = static_cast<int64_t>(whole);
  }
  char buffer[64];
  if (n < 3600) {
    std::snprintf(buffer, sizeof buffer, "%02" PRId64 ":%02" PRId64, n / 60, n % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, n / 3600,
                  (n / 60) % 60, n % 60);
  }
  return buffer;
}

std::string realText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  constexpr double kLargestFixed = 9007199254740992.0;  // 2^53
  constexpr double kSmallestFixed = 0.0001;
  char buffer[64];
  double magnitude = std::fabs(value);
  bool fixed = magnitude == 0 || (magnitude >= kSmallestFixed && magnitude <= kLargestFixed);
  std::to_chars_result result =
      fixed ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
            : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  if (fixed && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace colloquo
