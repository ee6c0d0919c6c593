// Creation dates of recordings: the recorder's numeric and ISO 8601 forms in,
// ISO 8601 out.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "library/index_reader.h"
#include "library/recording.h"

namespace colloquo {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Formatting keeps to the years 0001-9999 that ISO 8601's plain form holds.
constexpr double kEarliestFormatted = kDistantPast;
// Both limits count from the reference date, like the values they clamp, so the Unix time is
// shifted by kReferenceDateUnixTime.
constexpr double kLatestFormatted = 253402300799.0 - kReferenceDateUnixTime;  // 9999-12-31T23:59:59Z

// Days from 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  year -= month <= 2 ? 1 : 0;
  // An era is 400 years. Division truncates toward zero, so 399 is taken off a negative year to
  // round down: year -1 gives era -1, not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
  // 61 for May.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + day_of_era - 719468;
}

// The inverse of daysFromCivil, with the same March-based years: day 0 becomes day 135080 of era 4
// and comes out as 1970-01-01.
void civilFromDays(int64_t days, int64_t& year, int64_t& month, int64_t& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  // The corrections take out leap days before dividing by 365. On the last day of an era, 146096 -
  // 100 + 4 - 1 = 145999 gives year 399; without them the result would be 400.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
}

bool isLeapYear(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, as it indexes the table.
int daysInMonth(int64_t year, int64_t month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` digits at `pos`.
bool readDigits(const std::string& text, size_t& pos, size_t count, int64_t& value) {
  // `pos` moves only on success, while `value` may hold a partial number after a failure.
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(const std::string& text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" as seconds since the
// reference date; nothing for any other text.
std::optional<double> parseInternetDateTime(const std::string& text) {
  size_t pos = 0;
  int64_t year, month, day, hour, minute, second;
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second))
    return std::nullopt;
  // The month is checked before daysInMonth uses it. A leap second (":60") and hour 24 are
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;

  double fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Each digit weighs a tenth of the one before it: ".25" adds 0.2 and then 0.05.
    double scale = 0.1;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A point must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }

  int64_t offset_seconds = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t offset_hours, offset_minutes;
    if (!readDigits(text, pos, 2, offset_hours) || !expect(text, pos, ':') ||
        !readDigits(text, pos, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59)
      return std::nullopt;
    offset_seconds = sign * (offset_hours * 3600 + offset_minutes * 60);
  } else {
    return std::nullopt;
  }
  // The zone must end the text, so trailing characters, even a space, reject it.
  if (pos != text.size()) return std::nullopt;

  // Local time minus its offset is UTC: 12:00+02:00 becomes 10:00Z.
  int64_t unix_seconds = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                         minute * 60 + second - offset_seconds;
  return static_cast<double>(unix_seconds) - kReferenceDateUnixTime + fraction;
}

}  // namespace

// A number is taken as it stands, with no range check, as seconds since the reference date;
// formatISO8601 clamps it later if needed. Other JSON types, null included, give nothing.
std::optional<double> parseCreatedAt(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return parseInternetDateTime(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::string formatISO8601(double reference_seconds) {
  // Dates beyond what the text form holds (or not a number at all) print as
  // the nearest end of the range rather than as garbage.
  double clamped = std::isnan(reference_seconds) ? kEarliestFormatted : reference_seconds;
  if (clamped < kEarliestFormatted) clamped = kEarliestFormatted;
  if (clamped > kLatestFormatted) clamped = kLatestFormatted;
  // Rounding down drops the fraction toward the past, so -0.5 becomes -1. The clamping above keeps
  // the conversion to an integer in range, infinities included.
  int64_t unix_seconds =
      static_cast<int64_t>(std::floor(clamped)) + static_cast<int64_t>(kReferenceDateUnixTime);
  // Days are rounded down before 1970 too, so that second_of_day stays within 0 to 86399: Unix
  // second -1 is day -1, second 86399, which prints as 23:59:59.
  int64_t days = unix_seconds >= 0 ? unix_seconds / kSecondsPerDay
                                   : -((-unix_seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  int64_t second_of_day = unix_seconds - days * kSecondsPerDay;
  int64_t year, month, day;
  civilFromDays(days, year, month, day);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(second_of_day / 3600),
                static_cast<long long>(second_of_day / 60 % 60),
                static_cast<long long>(second_of_day % 60));
  return text;
}

}  // namespace colloquo
