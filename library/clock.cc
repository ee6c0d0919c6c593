/*
 * Converts seconds to text and text to seconds, and turns a requested range into a checked part of
 * a recording. Timestamps are split at their separators, each piece must pass a strict syntax
 * check before strtod_l reads it, and the values are combined in base 60. Lists and ranges go
 * through the same single-timestamp parser, so they accept the same forms. A range is checked in
 * two steps: its own order first, then its fit once the duration is known.
 */
#include "library/clock.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "library/errors.h"

namespace colloquo {
namespace {

// Empty pieces are kept: "5," gives "5" and "", and empty text gives one empty piece. Stray
// separators are refused later because an empty piece is not a number.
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
  // A local static is initialised once even when threads race for it. If newlocale fails the value
  // stays 0, which readDecimal answers with nullopt.
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// Whether `piece` is a plain decimal number as people write one: an optional
// sign, digits with an optional fraction (".5" and "5." too), and an optional
// exponent. strtod reads more than that (hexadecimal "0x5" and "0x1p3",
// "inf", "nan", leading white space), none of which anyone means as a time.
bool isDecimalNumber(std::string_view piece) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') ++i;
    return i - start;
  };
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
  // Digits on both sides of the point are counted together, so ".5" and "5." pass while "." and
  // "+" fail.
  size_t mantissa = digits();
  if (i < piece.size() && piece[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < piece.size() && (piece[i] == 'e' || piece[i] == 'E')) {
    ++i;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover characters, such as the "s" of "5s", fail here, which is why readDecimal needs no end
  // pointer from strtod_l.
  return i == piece.size();
}

}  // namespace

std::optional<double> readDecimal(const std::string& text) {
  if (!isDecimalNumber(text)) return std::nullopt;
  locale_t locale = cLocale();
  if (locale == static_cast<locale_t>(0)) return std::nullopt;
  // Too large reads as infinite, which the callers refuse in their own words.
  return strtod_l(text.c_str(), nullptr, locale);
}

std::string formatClock(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0;
  double whole = std::trunc(seconds);
  int64_t n = 0;
  // The cast below is defined only for values that fit int64_t, so the bound is tested first.
  // Negative values match neither branch and leave n at 0.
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
  // Zero is tested apart because it lies below the smallest fixed magnitude but still has to print
  // as "0.0".
  bool fixed = magnitude == 0 || (magnitude >= kSmallestFixed && magnitude <= kLargestFixed);
  std::to_chars_result result =
      fixed ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
            : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  // to_chars writes no terminating NUL, so the length comes from result.ptr.
  std::string text(buffer, result.ptr);
  if (fixed && text.find('.') == std::string::npos) text += ".0";
  return text;
}

double parseTimestamp(const std::string& text) {
  std::vector<std::string> pieces = split(text, ':');
  double total = 0;
  bool valid = pieces.size() <= 3;
  for (size_t i = 0; valid && i < pieces.size(); ++i) {
    std::optional<double> piece = readDecimal(pieces[i]);
    if (!piece || !std::isfinite(*piece) || *piece < 0 || (i > 0 && *piece >= 60)) {
      valid = false;
      break;
    }
    // Each piece moves the earlier ones up one base-60 place: "1:01:01.5" runs through 1, 61 and
    // 3661.5.
    total = total * 60 + (*piece + 0.0);  // "-0" reads as 0, not as negative zero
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

std::optional<PartRequest> parsePart(const std::optional<std::string>& from,
                                     const std::optional<std::string>& to) {
  if (!from && !to) return std::nullopt;
  auto time = [](const char* option, const std::string& text) {
    try {
      return parseTimestamp(text);
    } catch (const CLIError&) {
      throw CLIError(std::string("Invalid ") + option + " time: " + text +
                     ". Write seconds, M:S or H:M:S.");
    }
  };
  PartRequest part;
  if (from) {
    part.fromText = *from;
    part.from = time("--from", *from);
  }
  if (to) {
    part.toText = *to;
    part.to = time("--to", *to);
    // Equal times are refused too, since the part would be empty. Without --from the start is 0,
    // so only a --to of zero fails here.
    if (!(*part.to > part.from)) {
      if (!from) throw CLIError("--to " + *to + " must be after the start of the recording.");
      throw CLIError("--from " + *from + " must be before --to " + *to + ".");
    }
  }
  return part;
}

Part partWithin(const PartRequest& part, double duration) {
  auto end = [duration] {
    // The fraction is cut, not rounded, to match formatClock: 252.947 ends in ".94".
    const double hundredths = std::isfinite(duration) && duration > 0
                                  ? std::floor(std::fmod(duration, 1.0) * 100)
                                  : 0;
    char text[8];
    std::snprintf(text, sizeof text, ".%02d", static_cast<int>(hundredths));
    return formatClock(duration) + text;
  };
  // Written as a negation so that a NaN duration is refused as well. A start equal to the end is
  // refused, while a --to equal to it passes below.
  if (!(part.from < duration)) {
    const std::string from = part.fromText.empty() ? "0" : part.fromText;
    throw CLIError("--from " + from + " is past the end of the recording (" + end() + ").");
  }
  if (part.to && *part.to > duration) {
    throw CLIError("--to " + part.toText + " is past the end of the recording (" + end() + ").");
  }
  return Part{part.from, part.to.value_or(duration)};
}

}  // namespace colloquo
