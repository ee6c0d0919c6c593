#include "library/clock.h"

#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "library/errors.h"

namespace colloquo {
namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The C locale, made once: the user's locale must not change what a decimal
// point is.
locale_t cLocale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// The whole piece as strtod reads it in the C locale, finite and not negative.
// strtod itself would skip leading white space; that is refused here too.
bool readNumber(const std::string& piece, double* result) {
  if (piece.empty() || std::isspace(static_cast<unsigned char>(piece.front()))) return false;
  locale_t locale = cLocale();
  if (locale == static_cast<locale_t>(0)) return false;
  char* end = nullptr;
  double value = strtod_l(piece.c_str(), &end, locale);
  if (end != piece.c_str() + piece.size()) return false;
  if (!std::isfinite(value) || value < 0) return false;
  *result = value + 0.0;  // "-0" reads as 0, not as negative zero
  return true;
}

}  // namespace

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

double parseTimestamp(const std::string& text) {
  std::vector<std::string> pieces = split(text, ':');
  double total = 0;
  bool valid = pieces.size() <= 3;
  for (size_t i = 0; valid && i < pieces.size(); ++i) {
    double piece = 0;
    if (!readNumber(pieces[i], &piece) || (i > 0 && piece >= 60)) {
      valid = false;
      break;
    }
    total = total * 60 + piece;
  }
  // A huge first piece times 60 is no time at all.
  if (!std::isfinite(total)) valid = false;
  if (!valid) throw CLIError("Invalid timestamp: " + text);
  return total;
}

std::vector<double> parseTimestampList(const std::string& text) {
  std::vector<double> seconds;
  for (const std::string& piece : split(text, ',')) seconds.push_back(parseTimestamp(piece));
  return seconds;
}

}  // namespace colloquo
