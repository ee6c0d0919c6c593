#include "library/clock.h"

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

}  // namespace colloquo
