/*
 * Turns JSON values and command results into the text that is printed. plainText() walks a value
 * recursively, going through nestedText() for members so that strings gain quotes only inside a
 * map or list. Whole documents go through jsonDocument() instead, and outside text through the
 * control-character escaper.
 */
#include "app/output.h"

#include <cstdint>

#include "library/clock.h"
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
      // Escaping the backslash itself keeps a real line feed, written as \n, apart from a
      // backslash followed by the letter n, written as \\n.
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

}  // namespace

std::string jsonDocument(const Json& value) { return serializeJSON(value) + "\n"; }

void printJSON(std::ostream& out, const Json& value) { out << jsonDocument(value); }

void printCommandOutput(std::ostream& out, const CommandOutput& output) {
  // The JSON wins when both are set, and a held JSON null still counts as present. The exit status
  // is left to the caller.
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
    // Read as unsigned because values above the int64_t maximum would otherwise come out negative.
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float:
      return realText(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::object: {
      // The colon tells an empty map from an empty list, which gives "[]".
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

}  // namespace colloquo
