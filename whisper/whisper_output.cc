#include "whisper/whisper_output.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/utf8.h"

namespace colloquo {
namespace {

// Unicode general categories Zs, Zl and Zp, plus the line-break controls.
bool isWhitespaceOrNewline(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point of the sequence [begin, end), or nullopt when malformed.
std::optional<char32_t> decode(const std::string& s, size_t begin, size_t end) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  size_t length = end - begin;
  unsigned char lead = byte(begin);
  char32_t c;
  if (lead < 0x80) return length == 1 ? std::optional<char32_t>(lead) : std::nullopt;
  if ((lead & 0xE0) == 0xC0 && length == 2) c = lead & 0x1F;
  else if ((lead & 0xF0) == 0xE0 && length == 3) c = lead & 0x0F;
  else if ((lead & 0xF8) == 0xF0 && length == 4) c = lead & 0x07;
  else return std::nullopt;
  for (size_t k = begin + 1; k < end; ++k) {
    if (!isContinuation(byte(k))) return std::nullopt;
    c = (c << 6) | (byte(k) & 0x3F);
  }
  return c;
}

size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Why the engine's file is not a JSON document, in words without any of its
// bytes; the engine's name is put in front by the caller.
class Unreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A JSON reader for what Whisper engines really write. The structure must be
// JSON: one object, arrays, numbers, literals, strings in quotes. Inside a
// string it takes the bytes as they come: whisper-cli escapes only `"` and
// `\`, so its strings can hold raw control characters (read as spaces) and
// invalid UTF-8 (kept as bytes, mended where the text is used).
class TolerantReader {
 public:
  explicit TolerantReader(const std::string& text) : s_(text) {}

  Json document() {
    skipBlanks();
    if (at_ == s_.size()) throw Unreadable("the file is empty");
    Json value = parseValue(0);
    skipBlanks();
    if (at_ != s_.size()) fail("more text after the JSON document");
    return value;
  }

 private:
  static constexpr int kMaxDepth = 512;

  [[noreturn]] void fail(const std::string& what) const {
    size_t line = 1, column = 1;
    for (size_t k = 0; k < at_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 1;
      } else if (!isContinuation(static_cast<unsigned char>(s_[k]))) {
        ++column;
      }
    }
    throw Unreadable(what + " at line " + std::to_string(line) + ", column " +
                     std::to_string(column));
  }

  [[noreturn]] void unexpected() const {
    if (at_ >= s_.size()) throw Unreadable("the file ends in the middle of the JSON document");
    unsigned char c = static_cast<unsigned char>(s_[at_]);
    char what[48];
    if (c > 0x20 && c < 0x7F) {
      std::snprintf(what, sizeof what, "unexpected '%c'", c);
    } else {
      std::snprintf(what, sizeof what, "unexpected byte 0x%02X", c);
    }
    fail(what);
  }

  void skipBlanks() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
      ++at_;
    }
  }

  void expect(char c) {
    skipBlanks();
    if (at_ >= s_.size() || s_[at_] != c) unexpected();
    ++at_;
  }

  Json parseValue(int depth) {
    if (depth > kMaxDepth) fail("JSON nested too deeply");
    skipBlanks();
    if (at_ >= s_.size()) unexpected();
    char c = s_[at_];
    if (c == '{') return parseObject(depth);
    if (c == '[') return parseArray(depth);
    if (c == '"') return Json(parseString());
    if (c == '-' || (c >= '0' && c <= '9')) return parseNumber();
    for (const auto& [word, value] : {std::pair<const char*, Json>{"true", Json(true)},
                                      std::pair<const char*, Json>{"false", Json(false)},
                                      std::pair<const char*, Json>{"null", Json(nullptr)}}) {
      if (s_.compare(at_, std::char_traits<char>::length(word), word) == 0) {
        at_ += std::char_traits<char>::length(word);
        return value;
      }
    }
    unexpected();
  }

  Json parseObject(int depth) {
    Json object = Json::object();
    ++at_;
    skipBlanks();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return object;
    }
    for (;;) {
      skipBlanks();
      if (at_ >= s_.size() || s_[at_] != '"') unexpected();
      std::string key = parseString();
      expect(':');
      object[key] = parseValue(depth + 1);  // a repeated key: the last one wins
      skipBlanks();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      expect('}');
      return object;
    }
  }

  Json parseArray(int depth) {
    Json array = Json::array();
    ++at_;
    skipBlanks();
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
      return array;
    }
    for (;;) {
      array.push_back(parseValue(depth + 1));
      skipBlanks();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      expect(']');
      return array;
    }
  }

  static void appendCodePoint(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // Four hex digits at `at`, or nullopt.
  std::optional<char32_t> hex4(size_t at) const {
    if (at + 4 > s_.size()) return std::nullopt;
    char32_t value = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = s_[k];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<char32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return value;
  }

  // The string's bytes. Escapes are decoded (a lone surrogate becomes
  // U+FFFD, an unknown escape stays as written); raw control characters
  // become spaces; every other byte is kept as it is.
  std::string parseString() {
    std::string out;
    ++at_;
    for (;;) {
      if (at_ >= s_.size()) unexpected();
      unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return out;
      }
      if (c < 0x20) {
        out += ' ';
        ++at_;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++at_;
        continue;
      }
      if (at_ + 1 >= s_.size()) {
        ++at_;
        unexpected();
      }
      char e = s_[at_ + 1];
      const char* simple = nullptr;
      switch (e) {
        case '"': simple = "\""; break;
        case '\\': simple = "\\"; break;
        case '/': simple = "/"; break;
        case 'b': simple = "\b"; break;
        case 'f': simple = "\f"; break;
        case 'n': simple = "\n"; break;
        case 'r': simple = "\r"; break;
        case 't': simple = "\t"; break;
        default: break;
      }
      if (simple != nullptr) {
        out += simple;
        at_ += 2;
        continue;
      }
      std::optional<char32_t> unit = e == 'u' ? hex4(at_ + 2) : std::nullopt;
      if (!unit) {  // not an escape JSON knows: the backslash is kept as text
        out += '\\';
        ++at_;
        continue;
      }
      at_ += 6;
      char32_t code = *unit;
      if (code >= 0xD800 && code <= 0xDBFF) {
        std::optional<char32_t> low = s_.compare(at_, 2, "\\u") == 0 ? hex4(at_ + 2) : std::nullopt;
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          at_ += 6;
        } else {
          code = 0xFFFD;
        }
      } else if (code >= 0xDC00 && code <= 0xDFFF) {
        code = 0xFFFD;
      }
      appendCodePoint(out, code);
    }
  }

  // JSON's number grammar; integers stay integers where they fit.
  Json parseNumber() {
    size_t begin = at_;
    auto digits = [&] {
      size_t start = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      return at_ > start;
    };
    if (s_[at_] == '-') ++at_;
    if (at_ < s_.size() && s_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      unexpected();
    }
    bool integral = true;
    if (at_ < s_.size() && s_[at_] == '.') {
      integral = false;
      ++at_;
      if (!digits()) unexpected();
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      integral = false;
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digits()) unexpected();
    }
    const char* first = s_.data() + begin;
    const char* last = s_.data() + at_;
    if (integral) {
      if (*first == '-') {
        int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) return Json(value);
      } else {
        uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) return Json(value);
      }
    }
    double value = 0;
    std::from_chars_result result = std::from_chars(first, last, value);
    if (result.ec == std::errc::result_out_of_range) {
      // Too large is infinite, too small is zero, as a strict parser rounds.
      bool tiny = false;
      for (const char* p = first; p < last; ++p) {
        if (*p == 'e' || *p == 'E') tiny = p[1] == '-';
      }
      value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
      if (*first == '-') value = -value;
    }
    return Json(value);
  }

  const std::string& s_;
  size_t at_ = 0;
};

// A usable start time: a JSON number (not a string), finite, not negative.
std::optional<double> startValue(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  double value = it->get<double>();
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

std::optional<std::string> textValue(const Json& object) {
  auto it = object.find("text");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return repairUTF8(it->get<std::string>());
}

// Set when `value` is an array whose every element is an object.
bool isArrayOfObjects(const Json& value) {
  if (!value.is_array()) return false;
  for (const Json& element : value) {
    if (!element.is_object()) return false;
  }
  return true;
}

// How many continuation bytes the character that `text` ends with still
// lacks (0 when the text ends whole or with a byte that starts nothing).
size_t missingContinuations(const std::string& text) {
  size_t trailing = 0;
  while (trailing < 3 && trailing < text.size() &&
         isContinuation(static_cast<unsigned char>(text[text.size() - 1 - trailing]))) {
    ++trailing;
  }
  if (trailing == text.size()) return 0;
  unsigned char lead = static_cast<unsigned char>(text[text.size() - 1 - trailing]);
  if (lead < 0xC2 || lead > 0xF4) return 0;
  size_t length = sequenceLength(lead);
  return length > trailing + 1 ? length - trailing - 1 : 0;
}

// An engine that splits a character between two tokens can end one row with
// the character's first bytes and start the next with the rest. The rest is
// moved back to the row where the character starts, when the two make one
// valid character; whatever is left invalid becomes U+FFFD later.
void mendSplitCharacters(std::vector<std::string*>& texts) {
  for (size_t i = 0; i + 1 < texts.size(); ++i) {
    std::string& text = *texts[i];
    size_t missing = missingContinuations(text);
    if (missing == 0) continue;
    std::string& next = *texts[i + 1];
    size_t available = 0;
    while (available < missing && available < next.size() &&
           isContinuation(static_cast<unsigned char>(next[available]))) {
      ++available;
    }
    if (available != missing) continue;
    std::string joined = text + next.substr(0, missing);
    size_t start = text.size();
    while (start > 0 && isContinuation(static_cast<unsigned char>(text[start - 1]))) --start;
    --start;  // the lead byte
    if (!isValidUTF8(joined.substr(start))) continue;
    text = std::move(joined);
    next.erase(0, missing);
  }
}

}  // namespace

std::string trimWhitespaceAndNewlines(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length = sequenceLength(static_cast<unsigned char>(text[begin]));
    if (begin + length > text.size()) break;
    std::optional<char32_t> c = decode(text, begin, begin + length);
    if (!c || !isWhitespaceOrNewline(*c)) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && isContinuation(static_cast<unsigned char>(text[start]))) --start;
    std::optional<char32_t> c = decode(text, start, end);
    if (!c || !isWhitespaceOrNewline(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Json parseWhisperJSON(const std::string& bytes) {
  try {
    return TolerantReader(bytes).document();
  } catch (const Unreadable& e) {
    throw WhisperJSONError(e.what());
  }
}

Segment parseMLXSegment(const Json& row) {
  std::optional<double> start = row.is_object() ? startValue(row, "start") : std::nullopt;
  std::optional<std::string> text = row.is_object() ? textValue(row) : std::nullopt;
  if (!start || !text) throw CLIError("Whisper segment lacks text/timestamp.");
  // The end is only a help for subtitles: a row without one is still read.
  return Segment{*start, trimWhitespaceAndNewlines(*text), std::nullopt,
                 row.is_object() ? startValue(row, "end") : std::nullopt};
}

Segment parseWhisperCLISegment(const Json& row) {
  std::optional<double> from;
  std::optional<double> to;
  std::optional<std::string> text;
  if (row.is_object()) {
    auto offsets = row.find("offsets");
    if (offsets != row.end() && offsets->is_object()) {
      from = startValue(*offsets, "from");
      to = startValue(*offsets, "to");
    }
    text = textValue(row);
  }
  if (!from || !text) throw CLIError("whisper-cli JSON lacks segment offsets.");
  std::optional<double> end;
  if (to) end = *to / 1000.0;
  return Segment{*from / 1000.0, trimWhitespaceAndNewlines(*text), std::nullopt, end};
}

std::vector<Segment> readWhisperDocument(Json document) {
  if (!document.is_object()) throw CLIError("Invalid Whisper JSON output.");

  auto mlx = document.find("segments");
  bool is_mlx = mlx != document.end() && isArrayOfObjects(*mlx);
  auto cli = document.find("transcription");
  if (!is_mlx && (cli == document.end() || !isArrayOfObjects(*cli))) {
    throw CLIError("Unrecognized Whisper JSON schema; no transcript was saved.");
  }
  Json& rows = is_mlx ? *mlx : *cli;
  std::vector<std::string*> texts;
  for (Json& row : rows) {
    auto text = row.find("text");
    if (text != row.end() && text->is_string()) texts.push_back(text->get_ptr<std::string*>());
  }
  if (texts.size() == rows.size()) mendSplitCharacters(texts);

  std::vector<Segment> segments;
  for (const Json& row : rows) {
    segments.push_back(is_mlx ? parseMLXSegment(row) : parseWhisperCLISegment(row));
  }
  return segments;
}

std::vector<Segment> readWhisperOutput(const std::string& json_path,
                                       const std::string& engine_name) {
  std::string bytes;
  Json document;
  try {
    try {
      bytes = readFileBytes(json_path);
    } catch (const PlatformError& e) {
      // The cause alone: the file lies in a work folder that is removed.
      std::string description = e.what();
      std::string prefix = json_path + ": ";
      throw WhisperJSONError(description.rfind(prefix, 0) == 0 ? description.substr(prefix.size())
                                                               : description);
    }
    document = parseWhisperJSON(bytes);
  } catch (const WhisperJSONError& e) {
    throw CLIError(engine_name + " wrote no readable JSON: " + e.what());
  }
  return readWhisperDocument(std::move(document));
}

}  // namespace colloquo
