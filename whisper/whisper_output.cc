// The reader of the engines' JSON files: a stream parser that keeps only
// the rows' start times and texts.
#include "whisper/whisper_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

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

// The rows' texts outgrew the reader's limit.
struct TooLarge {};

// A file read in blocks, a byte at a time, with the line and column of the
// next byte (columns count characters, not bytes) for messages.
class ByteReader {
 public:
  explicit ByteReader(int fd) : fd_(fd), buffer_(kBlockBytes) {}

  // The byte `ahead` places after the next one, or -1 past the end.
  int peek(size_t ahead = 0) {
    if (end_ - at_ <= ahead && !fill(ahead + 1)) return -1;
    return static_cast<unsigned char>(buffer_[at_ + ahead]);
  }

  // Consumes the next byte; peek() has shown that there is one.
  void skip() {
    unsigned char c = static_cast<unsigned char>(buffer_[at_++]);
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if (!isContinuation(c)) {
      ++column_;
    }
  }

  std::string place() const {
    return " at line " + std::to_string(line_) + ", column " + std::to_string(column_);
  }

 private:
  static constexpr size_t kBlockBytes = 64 * 1024;

  // Reads until `wanted` bytes from the next one on are buffered, or the file ends.
  bool fill(size_t wanted) {
    if (at_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
      end_ -= at_;
      at_ = 0;
    }
    while (end_ < wanted && !ended_) {
      ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Unreadable(std::strerror(errno));
      }
      if (n == 0) ended_ = true;
      end_ += static_cast<size_t>(n);
    }
    return end_ >= wanted;
  }

  int fd_;
  std::vector<char> buffer_;
  size_t at_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  size_t line_ = 1;
  size_t column_ = 1;
};

// What is kept of one row: its start and end times ("start" and "end" of a
// segments row, "from" and "to" of a transcription row's "offsets") and its
// text, each only when present with the right JSON type.
struct Row {
  std::optional<double> start;
  std::optional<double> end;
  std::optional<std::string> text;
};

// The rows of one shape, kept while its value is an array of objects.
struct Rows {
  bool present = false;
  bool arrayOfObjects = false;
  std::vector<Row> rows;
};

enum class Shape { kSegments, kTranscription };

// The parts of an engine's file that the transcript needs, read as a
// stream. The structure must be JSON: one object, arrays, numbers, literals,
// strings in quotes. Inside a string the bytes are taken as they come:
// whisper-cli escapes only `"` and `\`, so its strings can hold raw control
// characters (read as spaces) and invalid UTF-8 (kept as bytes, mended where
// the text is used). Everything else in the file is checked and passed
// over, so that memory follows the rows' texts alone.
class WhisperDocumentReader {
 public:
  WhisperDocumentReader(int fd, size_t max_kept_bytes) : in_(fd), max_kept_(max_kept_bytes) {}

  void read() {
    skipBlanks();
    if (in_.peek() < 0) throw Unreadable("the file is empty");
    if (begin(0) == '{') {
      isObject = true;
      eachMember(0, [&](const std::string& key, int depth) {
        if (key == "segments") {
          segments = rows(Shape::kSegments, depth);
        } else if (key == "transcription") {
          transcription = rows(Shape::kTranscription, depth);
        } else {
          skipValue(depth);
        }
      });
    } else {
      skipValue(0);
    }
    skipBlanks();
    if (in_.peek() >= 0) fail("more text after the JSON document");
  }

  // What was read; a key given twice counts with its last value.
  bool isObject = false;
  Rows segments;
  Rows transcription;

 private:
  static constexpr int kMaxDepth = 512;
  // Keys are compared with a few known names only.
  static constexpr size_t kLongestKey = 32;
  static constexpr size_t kFreeNumberBytes = 64;

  enum class Keep { kNothing, kKey, kText };

  [[noreturn]] void fail(const std::string& what) const { throw Unreadable(what + in_.place()); }

  [[noreturn]] void unexpected() {
    int c = in_.peek();
    if (c < 0) throw Unreadable("the file ends in the middle of the JSON document");
    char what[48];
    if (c > 0x20 && c < 0x7F) {
      std::snprintf(what, sizeof what, "unexpected '%c'", c);
    } else {
      std::snprintf(what, sizeof what, "unexpected byte 0x%02X", c);
    }
    fail(what);
  }

  void charge(size_t bytes) {
    kept_ += bytes;
    if (kept_ > max_kept_) throw TooLarge();
  }

  void skipBlanks() {
    for (int c = in_.peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = in_.peek()) {
      in_.skip();
    }
  }

  void expect(char c) {
    skipBlanks();
    if (in_.peek() != static_cast<unsigned char>(c)) unexpected();
    in_.skip();
  }

  // The first byte of a value at `depth`, not consumed.
  int begin(int depth) {
    if (depth > kMaxDepth) fail("JSON nested too deeply");
    skipBlanks();
    int c = in_.peek();
    if (c < 0) unexpected();
    return c;
  }

  // Calls on_member(key, depth + 1) with the reader at each member's value,
  // which on_member must read; the object's `{` is next.
  template <typename OnMember>
  void eachMember(int depth, OnMember on_member) {
    in_.skip();
    skipBlanks();
    if (in_.peek() == '}') {
      in_.skip();
      return;
    }
    std::string key;
    for (;;) {
      skipBlanks();
      if (in_.peek() != '"') unexpected();
      key.clear();
      readString(Keep::kKey, key);
      expect(':');
      on_member(key, depth + 1);
      skipBlanks();
      if (in_.peek() == ',') {
        in_.skip();
        continue;
      }
      expect('}');
      return;
    }
  }

  // The same for an array's elements; the array's `[` is next.
  template <typename OnElement>
  void eachElement(int depth, OnElement on_element) {
    in_.skip();
    skipBlanks();
    if (in_.peek() == ']') {
      in_.skip();
      return;
    }
    for (;;) {
      on_element(depth + 1);
      skipBlanks();
      if (in_.peek() == ',') {
        in_.skip();
        continue;
      }
      expect(']');
      return;
    }
  }

  void skipValue(int depth) {
    int c = begin(depth);
    std::string nothing;
    if (c == '{') {
      eachMember(depth, [&](const std::string&, int inner) { skipValue(inner); });
    } else if (c == '[') {
      eachElement(depth, [&](int inner) { skipValue(inner); });
    } else if (c == '"') {
      readString(Keep::kNothing, nothing);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      readNumber(nullptr);
    } else {
      readLiteral();
    }
  }

  std::optional<double> numberOrSkip(int depth) {
    int c = begin(depth);
    if (c != '-' && !(c >= '0' && c <= '9')) {
      skipValue(depth);
      return std::nullopt;
    }
    std::string token;
    readNumber(&token);
    return numberValue(token);
  }

  std::optional<std::string> stringOrSkip(int depth) {
    if (begin(depth) != '"') {
      skipValue(depth);
      return std::nullopt;
    }
    std::string text;
    readString(Keep::kText, text);
    return text;
  }

  Rows rows(Shape shape, int depth) {
    Rows found;
    found.present = true;
    if (begin(depth) != '[') {
      skipValue(depth);
      return found;
    }
    found.arrayOfObjects = true;
    eachElement(depth, [&](int inner) {
      if (found.arrayOfObjects && begin(inner) == '{') {
        charge(kWhisperRowBytes);
        found.rows.push_back(row(shape, inner));
        return;
      }
      // Not the shape: nothing more of it is kept.
      found.arrayOfObjects = false;
      std::vector<Row>().swap(found.rows);
      skipValue(inner);
    });
    return found;
  }

  Row row(Shape shape, int depth) {
    Row row;
    eachMember(depth, [&](const std::string& key, int inner) {
      if (key == "text") {
        row.text = stringOrSkip(inner);
      } else if (shape == Shape::kSegments && key == "start") {
        row.start = numberOrSkip(inner);
      } else if (shape == Shape::kSegments && key == "end") {
        row.end = numberOrSkip(inner);
      } else if (shape == Shape::kTranscription && key == "offsets") {
        row.start.reset();
        row.end.reset();
        if (begin(inner) != '{') {
          skipValue(inner);
          return;
        }
        eachMember(inner, [&](const std::string& offset, int innermost) {
          if (offset == "from") {
            row.start = numberOrSkip(innermost);
          } else if (offset == "to") {
            row.end = numberOrSkip(innermost);
          } else {
            skipValue(innermost);
          }
        });
      } else {
        skipValue(inner);
      }
    });
    return row;
  }

  void readLiteral() {
    for (const char* word : {"true", "false", "null"}) {
      size_t length = std::char_traits<char>::length(word);
      size_t k = 0;
      while (k < length && in_.peek(k) == static_cast<unsigned char>(word[k])) ++k;
      if (k == length) {
        for (k = 0; k < length; ++k) in_.skip();
        return;
      }
    }
    unexpected();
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

  // The four hex digits `ahead` bytes on, or nullopt.
  std::optional<char32_t> hex4(size_t ahead) {
    char32_t value = 0;
    for (size_t k = ahead; k < ahead + 4; ++k) {
      int c = in_.peek(k);
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<char32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return value;
  }

  // A string's bytes, the opening quote next. Escapes are decoded (a lone
  // surrogate becomes U+FFFD, an unknown escape stays as written); raw
  // control characters become spaces; every other byte is kept as it is.
  // Keep::kKey keeps only the first kLongestKey bytes, kText counts what it
  // keeps against the limit, kNothing keeps nothing.
  void readString(Keep keep, std::string& out) {
    auto put = [&](const char* bytes, size_t size) {
      if (keep == Keep::kNothing) return;
      if (keep == Keep::kKey) {
        out.append(bytes, std::min(size, kLongestKey - std::min(kLongestKey, out.size())));
        return;
      }
      charge(size);
      out.append(bytes, size);
    };
    in_.skip();
    for (;;) {
      int c = in_.peek();
      if (c < 0) unexpected();
      if (c == '"') {
        in_.skip();
        return;
      }
      if (c != '\\') {
        char byte = c < 0x20 ? ' ' : static_cast<char>(c);
        put(&byte, 1);
        in_.skip();
        continue;
      }
      in_.skip();
      int e = in_.peek();
      if (e < 0) unexpected();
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
        put(simple, 1);
        in_.skip();
        continue;
      }
      std::optional<char32_t> unit = e == 'u' ? hex4(1) : std::nullopt;
      if (!unit) {  // not an escape JSON knows: the backslash is kept as text
        put("\\", 1);
        continue;
      }
      for (int k = 0; k < 5; ++k) in_.skip();
      char32_t code = *unit;
      if (code >= 0xD800 && code <= 0xDBFF) {
        std::optional<char32_t> low =
            in_.peek() == '\\' && in_.peek(1) == 'u' ? hex4(2) : std::nullopt;
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          for (int k = 0; k < 6; ++k) in_.skip();
        } else {
          code = 0xFFFD;
        }
      } else if (code >= 0xDC00 && code <= 0xDFFF) {
        code = 0xFFFD;
      }
      std::string encoded;
      appendCodePoint(encoded, code);
      put(encoded.data(), encoded.size());
    }
  }

  // JSON's number grammar; the token goes into `token` when one is given.
  // What an ordinary number needs is free; only a token longer than that
  // counts against the limit.
  void readNumber(std::string* token) {
    auto take = [&] {
      if (token != nullptr) {
        if (token->size() >= kFreeNumberBytes) charge(1);
        token->push_back(static_cast<char>(in_.peek()));
      }
      in_.skip();
    };
    auto digits = [&] {
      bool any = false;
      for (int c = in_.peek(); c >= '0' && c <= '9'; c = in_.peek()) {
        take();
        any = true;
      }
      return any;
    };
    if (in_.peek() == '-') take();
    if (in_.peek() == '0') {
      take();
    } else if (!digits()) {
      unexpected();
    }
    if (in_.peek() == '.') {
      take();
      if (!digits()) unexpected();
    }
    if (in_.peek() == 'e' || in_.peek() == 'E') {
      take();
      if (in_.peek() == '+' || in_.peek() == '-') take();
      if (!digits()) unexpected();
    }
  }

  // A number token's value as a double; integers are read as integers first,
  // as a JSON parser that keeps them does.
  static double numberValue(const std::string& token) {
    const char* first = token.data();
    const char* last = first + token.size();
    if (token.find_first_of(".eE") == std::string::npos) {
      if (*first == '-') {
        int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) return static_cast<double>(value);
      } else {
        uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) return static_cast<double>(value);
      }
    }
    double value = 0;
    std::from_chars_result result = std::from_chars(first, last, value);
    if (result.ec == std::errc::result_out_of_range) {
      // Too large is infinite, too small is zero, as a strict parser rounds.
      size_t exponent = token.find_first_of("eE");
      bool tiny = exponent != std::string::npos && token[exponent + 1] == '-';
      value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
      if (*first == '-') value = -value;
    }
    return value;
  }

  ByteReader in_;
  const size_t max_kept_;
  size_t kept_ = 0;
};

// A usable start time: a JSON number (not a string), finite, not negative.
std::optional<double> usableStart(const std::optional<double>& start) {
  if (!start || !std::isfinite(*start) || *start < 0) return std::nullopt;
  return start;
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

// An engine that splits a character between tokens can end one row with the
// character's first bytes and put the rest at the start of the next rows, a
// byte or two each. The rest is moved back to the row where the character
// starts, when together they make one valid character: it may come from
// several rows as long as each row before the last gives all it holds.
// Whatever is left invalid becomes U+FFFD later.
void mendSplitCharacters(std::vector<std::string*>& texts) {
  for (size_t i = 0; i + 1 < texts.size(); ++i) {
    std::string& text = *texts[i];
    const size_t missing = missingContinuations(text);
    if (missing == 0) continue;
    std::string rest;
    size_t last = i + 1;  // the row the rest ends in
    for (; last < texts.size(); ++last) {
      const std::string& next = *texts[last];
      size_t taken = 0;
      while (rest.size() < missing && taken < next.size() &&
             isContinuation(static_cast<unsigned char>(next[taken]))) {
        rest += next[taken++];
      }
      if (rest.size() == missing || taken < next.size()) break;
    }
    if (rest.size() != missing) continue;
    size_t start = text.size();
    while (start > 0 && isContinuation(static_cast<unsigned char>(text[start - 1]))) --start;
    --start;  // the lead byte
    if (!isValidUTF8(text.substr(start) + rest)) continue;
    text += rest;
    size_t left = missing;
    for (size_t k = i + 1; left > 0; ++k) {
      size_t taken = std::min(left, texts[k]->size());
      texts[k]->erase(0, taken);
      left -= taken;
    }
  }
}

// A row's text as one line of plain text: an escaped control (\u001b, \n)
// decodes to the real one, and none is kept.
std::string plainText(const std::string& text) {
  return trimWhitespaceAndNewlines(withoutControlCharacters(repairUTF8(text)));
}

// The end is only a help for subtitles: a row without one is still read.
Segment parseMLXSegment(const Row& row) {
  std::optional<double> start = usableStart(row.start);
  if (!start || !row.text) throw CLIError("Whisper segment lacks text/timestamp.");
  return Segment{*start, plainText(*row.text), std::nullopt, usableStart(row.end)};
}

Segment parseWhisperCLISegment(const Row& row) {
  std::optional<double> from = usableStart(row.start);
  if (!from || !row.text) throw CLIError("whisper-cli JSON lacks segment offsets.");
  std::optional<double> end = usableStart(row.end);
  if (end) *end /= 1000.0;
  return Segment{*from / 1000.0, plainText(*row.text), std::nullopt, end};
}

// "64 MiB", "3 KiB" or "100 bytes".
std::string sizeText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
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

std::vector<Segment> readWhisperOutput(const std::string& json_path,
                                       const std::string& engine_name,
                                       size_t max_transcript_bytes) {
  Rows chosen;
  Shape shape = Shape::kSegments;
  try {
    FileDescriptor fd(::open(json_path.c_str(), O_RDONLY | O_CLOEXEC));
    // The cause alone: the file lies in a work folder that is removed.
    if (fd.get() < 0) throw Unreadable(std::strerror(errno));
    WhisperDocumentReader reader(fd.get(), max_transcript_bytes);
    reader.read();
    if (!reader.isObject) throw CLIError("Invalid Whisper JSON output.");
    if (reader.segments.present && reader.segments.arrayOfObjects) {
      chosen = std::move(reader.segments);
    } else if (reader.transcription.present && reader.transcription.arrayOfObjects) {
      chosen = std::move(reader.transcription);
      shape = Shape::kTranscription;
    } else {
      throw CLIError("Unrecognized Whisper JSON schema; no transcript was saved.");
    }
  } catch (const Unreadable& e) {
    throw CLIError(engine_name + " wrote no readable JSON: " + e.what());
  } catch (const TooLarge&) {
    throw CLIError(engine_name + " wrote a transcript larger than " +
                   sizeText(max_transcript_bytes) +
                   ", more than any recording holds; no transcript was saved. Verify its local "
                   "model and runtime.");
  }

  std::vector<std::string*> texts;
  for (Row& row : chosen.rows) {
    if (row.text) texts.push_back(&*row.text);
  }
  if (texts.size() == chosen.rows.size()) mendSplitCharacters(texts);

  std::vector<Segment> segments;
  segments.reserve(chosen.rows.size());
  for (Row& row : chosen.rows) {
    segments.push_back(shape == Shape::kSegments ? parseMLXSegment(row)
                                                 : parseWhisperCLISegment(row));
    row.text.reset();  // the segment holds the text now
  }
  return segments;
}

}  // namespace colloquo
