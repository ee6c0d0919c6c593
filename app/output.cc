#include "app/output.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <system_error>

#include "library/clock.h"
#include "library/errors.h"
#include "library/utf8.h"

namespace colloquo {
namespace {

// Text inside a map or a list is quoted; the escapes keep the whole value on
// one line and its boundaries unambiguous.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string nestedText(const Json& value) {
  return value.is_string() ? quoted(value.get<std::string>()) : plainText(value);
}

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

std::string jsonDocument(const Json& value) { return serializeJSON(value) + "\n"; }

void printJSON(std::ostream& out, const Json& value) { out << jsonDocument(value); }

void printCommandOutput(std::ostream& out, const CommandOutput& output) {
  if (output.json.has_value()) {
    printJSON(out, *output.json);
  } else {
    out << output.text;
  }
}

std::string plainText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float:
      return realText(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::object: {
      if (value.empty()) return "[:]";
      std::string out = "[";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(key) + ": " + nestedText(member);
      }
      return out + "]";
    }
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ", ";
        first = false;
        out += nestedText(element);
      }
      return out + "]";
    }
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return "<null>";
}

std::string displayText(std::string_view text) { return escapeControlCharacters(text); }

std::string displayLines(std::string_view text) {
  return escapeControlCharacters(text, /*keep_line_feeds=*/true);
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

}  // namespace colloquo
