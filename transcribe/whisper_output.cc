/*
 * Turns an engine's JSON file into a list of segments, in the order of its rows. The top-level
 * keys decide which of two row shapes applies; each row then yields a start time and a text, and
 * the text is trimmed one UTF-8 sequence at a time. Nothing is kept between calls, and any failure
 * leaves as an exception, so a caller gets a complete list or none.
 */
#include "transcribe/whisper_output.h"

#include <cmath>
#include <optional>

#include "library/errors.h"
#include "library/storage.h"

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
      // U+200B, the zero width space, lies just past this range and therefore stays in the text.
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
  // The lead byte must agree with the length given. For C2 A0 it leaves 2, and the loop below
  // makes (2 << 6) | 0x20 = 0xA0, the no-break space.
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
  // A stray byte counts as one long; decode() then rejects it, which ends the trimming there.
  return 1;
}

// A usable start time: a JSON number (not a string), finite, not negative.
std::optional<double> startValue(const Json& object, const char* key) {
  auto it = object.find(key);
  // Booleans and null are refused here as well, since neither is a JSON number.
  if (it == object.end() || !it->is_number()) return std::nullopt;
  double value = it->get<double>();
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

std::optional<std::string> textValue(const Json& object) {
  auto it = object.find("text");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Set when `value` is an array whose every element is an object.
bool isArrayOfObjects(const Json& value) {
  if (!value.is_array()) return false;
  for (const Json& element : value) {
    if (!element.is_object()) return false;
  }
  return true;
}

}  // namespace

std::string trimWhitespaceAndNewlines(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length = sequenceLength(static_cast<unsigned char>(text[begin]));
    // A sequence cut off by the end of the text must stop the loop before decode() reads past it.
    if (begin + length > text.size()) break;
    std::optional<char32_t> c = decode(text, begin, begin + length);
    if (!c || !isWhitespaceOrNewline(*c)) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Walks back over continuation bytes to the lead: for "x" C2 85, start goes from 2 to 1, and
    // U+0085 is dropped whole. Stopping at begin keeps the walk out of what the first loop
    // removed.
    size_t start = end - 1;
    while (start > begin && isContinuation(static_cast<unsigned char>(text[start]))) --start;
    std::optional<char32_t> c = decode(text, start, end);
    if (!c || !isWhitespaceOrNewline(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Segment parseMLXSegment(const Json& row) {
  std::optional<double> start = row.is_object() ? startValue(row, "start") : std::nullopt;
  std::optional<std::string> text = row.is_object() ? textValue(row) : std::nullopt;
  if (!start || !text) throw CLIError("Whisper segment lacks text/timestamp.");
  return Segment{*start, trimWhitespaceAndNewlines(*text), std::nullopt};
}

Segment parseWhisperCLISegment(const Json& row) {
  std::optional<double> from;
  std::optional<std::string> text;
  if (row.is_object()) {
    auto offsets = row.find("offsets");
    if (offsets != row.end() && offsets->is_object()) from = startValue(*offsets, "from");
    text = textValue(row);
  }
  if (!from || !text) throw CLIError("whisper-cli JSON lacks segment offsets.");
  // The offsets count milliseconds: 1500 becomes 1.5 seconds.
  return Segment{*from / 1000.0, trimWhitespaceAndNewlines(*text), std::nullopt};
}

std::vector<Segment> readWhisperOutput(const std::string& json_path) {
  Json document = parseJSON(readFileBytes(json_path), json_path);
  if (!document.is_object()) throw CLIError("Invalid Whisper JSON output.");

  std::vector<Segment> segments;
  auto mlx = document.find("segments");
  // An empty array passes this check and gives an empty list, not an error. Once the shape is
  // chosen, a bad row throws; it does not fall through to "transcription".
  if (mlx != document.end() && isArrayOfObjects(*mlx)) {
    for (const Json& row : *mlx) segments.push_back(parseMLXSegment(row));
    return segments;
  }
  auto cli = document.find("transcription");
  if (cli != document.end() && isArrayOfObjects(*cli)) {
    for (const Json& row : *cli) segments.push_back(parseWhisperCLISegment(row));
    return segments;
  }
  throw CLIError("Unrecognized Whisper JSON schema; no transcript was saved.");
}

}  // namespace colloquo
