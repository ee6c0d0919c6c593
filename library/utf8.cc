/*
 * Validates, repairs, lower-cases and filters UTF-8 text held in byte strings. Validation, repair
 * and both control-character filters step through the text with the same sequence check, so they
 * agree on which bytes are invalid and differ only in what they do with them. The filters first
 * look for text that is printable ASCII throughout and return a plain copy of it. Lower-casing
 * takes another path, through UTF-16 and ICU. No state is kept between calls.
 */
#include "library/utf8.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace colloquo {
namespace {

// The length of the valid UTF-8 sequence at `s[i]`, or 0 when it is invalid.
size_t validSequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  // Only the second byte has limits that depend on the lead: E0 and F0 raise the lower one to bar
  // overlong forms, ED lowers the upper one to bar surrogates (ED A0 80 would be U+D800), and F4
  // lowers it to stay within U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid; this test also keeps the reads below
  // inside `s`.
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// The C1 control a valid two-byte sequence at `s[i]` encodes (U+0080-U+009F
// is C2 80 - C2 9F), or 0.
unsigned char c1Control(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  // Read without a bounds check, so callers must already know that a valid two-byte sequence
  // starts at `i`.
  const auto second = static_cast<unsigned char>(s[i + 1]);
  return lead == 0xC2 && second <= 0x9F ? second : 0;
}

// Whether any byte may need a change: a control, or anything outside ASCII.
bool allPlainASCII(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (isControl(byte) || byte >= 0x80) return false;
  }
  return true;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += prefix;
  // Highest digit first: for 0x1B in two digits the shift is 4, then 0, which gives 1 and B.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

}  // namespace

std::string escapeControlCharacters(std::string_view text, bool keep_line_feeds) {
  if (allPlainASCII(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (isControl(byte)) {
      switch (byte) {
        case '\n': out += keep_line_feeds ? "\n" : "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: appendHex(out, "\\x", byte, 2);
      }
      ++i;
      continue;
    }
    const size_t length = validSequenceLength(text, i);
    // One byte is escaped and the next is judged afresh, so a cut sequence E4 B8 gives two escapes
    // and a valid character after it survives.
    if (length == 0) {
      appendHex(out, "\\x", byte, 2);
      ++i;
    } else if (length == 2 && c1Control(text, i) != 0) {
      appendHex(out, "\\u", c1Control(text, i), 4);
      i += 2;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string withoutControlCharacters(std::string_view text) {
  if (allPlainASCII(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (isControl(byte)) {
      if (byte >= '\t' && byte <= '\r') out += ' ';  // TAB, LF, VT, FF, CR
      ++i;
      continue;
    }
    const size_t length = validSequenceLength(text, i);
    if (length == 2 && c1Control(text, i) != 0) {
      if (c1Control(text, i) == 0x85) out += ' ';  // NEL, a line break
      i += 2;
    } else {
      // An invalid byte counts as one, since a length of 0 would keep the loop in place.
      const size_t kept = length == 0 ? 1 : length;
      out.append(text, i, kept);
      i += kept;
    }
  }
  return out;
}

bool isValidUTF8(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, the bulk of most texts, are passed eight bytes at a time.
    uint64_t word;
    if (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // A byte of 0x80 or more has its top bit set, so one mask tests all eight. A word that fails
      // goes through the check below one sequence at a time, as do the last bytes when fewer than
      // eight remain.
      if ((word & 0x8080808080808080ull) == 0) {
        i += sizeof word;
        continue;
      }
    }
    size_t length = validSequenceLength(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string repairUTF8(const std::string& bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size();) {
    size_t length = validSequenceLength(bytes, i);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      ++i;
    } else {
      text.append(bytes, i, length);
      i += length;
    }
  }
  return text;
}

std::string lowercased(const std::string& text) {
  // ICU takes lengths as int32_t; the limit keeps `wide.size() * 3 + 1` below within that range.
  // Longer text comes back unchanged, as it does after an ICU failure.
  if (text.size() > static_cast<size_t>(INT32_MAX / 4)) return text;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Without a buffer this call only measures, so an overflow status is the expected outcome. It
  // must be cleared before the next call, because ICU functions return at once when handed a
  // failure.
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text;
  std::u16string wide(static_cast<size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return text;
  // Lower-casing may lengthen the text ("\u0130" becomes two scalars).
  std::u16string lower(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                      length, "", &status);
  if (U_FAILURE(status)) return text;
  // A UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair takes four for its two units.
  std::string out(static_cast<size_t>(lower_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length,
              &status);
  if (U_FAILURE(status)) return text;
  out.resize(static_cast<size_t>(out_length));
  return out;
}

}  // namespace colloquo
