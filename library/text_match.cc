/*
 * Compares text without regard to case or to how accents are encoded, and splits text into words,
 * reporting both as byte ranges of the original UTF-8. foldText turns the source into case-folded,
 * decomposed UTF-16 and records for each unit the byte its source character began at; TextMatcher
 * searches those units and maps hits back through the offsets. WordBreaker keeps an offset table
 * of its own over unfolded text. Both reuse member buffers between calls, so one object must not
 * serve two threads at once.
 */
#include "library/text_match.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <string>
#include <utility>

#include "library/errors.h"

namespace colloquo {
namespace {

// Looked up once, on first use. If that throws, the static stays unset and the next call tries
// again. ICU owns the instance, so it must not be closed.
const UNormalizer2* decomposer() {
  static const UNormalizer2* nfd = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* instance = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status)) {
      throw CLIError("Text cannot be compared: " + std::string(u_errorName(status)) + ".");
    }
    return instance;
  }();
  return nfd;
}

bool isMark(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

// Appends the folded, decomposed form of one source character.
void appendFolded(UChar32 c, uint32_t origin, FoldedText& out) {
  const size_t first = out.units.size();
  if (c < 0x80) {
    out.units.push_back(static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  } else {
    UChar source[2];
    int32_t length = 0;
    U16_APPEND_UNSAFE(source, length, c);
    // Folding may lengthen a character, as "ß" becomes "ss". If it fails, the unfolded character
    // is used instead.
    UChar folded[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t folded_length =
        u_strFoldCase(folded, 8, source, length, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status) || folded_length > 8) {
      folded_length = length;
      std::copy(source, source + length, folded);
    }
    const UNormalizer2* nfd = decomposer();
    for (int32_t i = 0; i < folded_length;) {
      UChar32 f;
      U16_NEXT(folded, i, folded_length, f);
      UChar decomposed[32];
      status = U_ZERO_ERROR;
      const int32_t n = unorm2_getDecomposition(nfd, f, decomposed, 32, &status);
      // A negative result means the character has no decomposition, so it is appended as it
      // stands.
      if (U_SUCCESS(status) && n > 0) {
        out.units.append(reinterpret_cast<const char16_t*>(decomposed), static_cast<size_t>(n));
      } else {
        UChar single[2];
        int32_t single_length = 0;
        U16_APPEND_UNSAFE(single, single_length, f);
        out.units.append(reinterpret_cast<const char16_t*>(single),
                         static_cast<size_t>(single_length));
      }
    }
  }
  // Every unit made from one character shares its origin, and only the first is a start. "É" at
  // byte 4 gives "e" and U+0301, both with origin 4, flagged true and false.
  for (size_t i = first; i < out.units.size(); ++i) {
    out.origin.push_back(origin);
    out.startsCharacter.push_back(i == first);
  }
}

// Puts each run of combining marks in canonical order, as decomposition
// requires. A run that had to move loses its inner character starts: no
// match may begin or end inside it.
void orderMarks(FoldedText& text) {
  auto combining = [&](size_t i, size_t& next) {
    UChar32 c;
    size_t at = i;
    U16_NEXT(text.units.data(), at, text.units.size(), c);
    next = at;
    return u_getCombiningClass(c);
  };
  for (size_t i = 0; i < text.units.size();) {
    size_t next = 0;
    if (combining(i, next) == 0) {
      i = next;
      continue;
    }
    // A run of marks: [i, end) with their classes.
    std::vector<std::pair<uint8_t, std::u16string>> marks;
    size_t end = i;
    while (end < text.units.size()) {
      size_t after = 0;
      const uint8_t cc = combining(end, after);
      if (cc == 0) break;
      marks.emplace_back(cc, text.units.substr(end, after - end));
      end = after;
    }
    // "a" + U+0301 (class 230) + U+0323 (class 220) becomes "a" + U+0323 + U+0301. The sort is
    // stable because marks of equal class must keep their order.
    if (!std::is_sorted(marks.begin(), marks.end(),
                        [](const auto& a, const auto& b) { return a.first < b.first; })) {
      std::stable_sort(marks.begin(), marks.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      size_t at = i;
      for (const auto& mark : marks) {
        std::copy(mark.second.begin(), mark.second.end(), text.units.begin() + at);
        at += mark.second.size();
      }
      // The origins stay where they were while the units moved, so byte offsets inside the run no
      // longer fit their marks.
      for (size_t u = i; u < end; ++u) text.startsCharacter[u] = false;
    }
    i = end;
  }
}

// `units` as UTF-8; `at_unit`, when given, gets the byte offset of each unit
// (and one past the end).
std::string toUTF8(std::u16string_view units, std::vector<size_t>* at_unit = nullptr) {
  std::string out;
  out.reserve(units.size());
  if (at_unit != nullptr) at_unit->assign(units.size() + 1, 0);
  for (size_t i = 0; i < units.size();) {
    if (at_unit != nullptr) {
      (*at_unit)[i] = out.size();
      // Gives the second half of a surrogate pair its character's offset. If the next unit is a
      // character of its own, the next round overwrites this.
      if (i + 1 < units.size()) (*at_unit)[i + 1] = out.size();
    }
    UChar32 c;
    U16_NEXT(units.data(), i, units.size(), c);
    char bytes[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(bytes, length, 4, c, error);
    if (error) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes, static_cast<size_t>(length));
    }
  }
  if (at_unit != nullptr) at_unit->back() = out.size();
  return out;
}

}  // namespace

// A run of white space becomes one space with the origin of its first byte: "a \t b" folds to "a
// b" with origins 0, 1 and 4. Ill-formed bytes are read as U+FFFD.
void foldText(std::string_view utf8, FoldedText& out) {
  out.units.clear();
  out.origin.clear();
  out.startsCharacter.clear();
  out.sourceSize = utf8.size();
  const int32_t size = static_cast<int32_t>(utf8.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  bool after_space = false;
  bool beyond_ascii = false;
  for (int32_t i = 0; i < size;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, size, c);
    if (u_isUWhiteSpace(c)) {
      if (after_space) continue;
      after_space = true;
      c = ' ';
    } else {
      after_space = false;
    }
    if (c >= 0x80) beyond_ascii = true;
    appendFolded(c, static_cast<uint32_t>(at), out);
  }
  // ASCII text holds no marks, and folding brings none out of it.
  if (beyond_ascii) orderMarks(out);
}

std::string foldedUTF8(std::string_view utf8) {
  FoldedText folded;
  foldText(utf8, folded);
  return toUTF8(folded.units);
}

// `boundaries` must ascend, since `unit` never moves back. In "Éa" the boundary 2 skips both units
// of "É" and yields 3, the folded offset of "a"; a boundary at or past the end yields the folded
// size.
std::string foldedUTF8(std::string_view utf8, const std::vector<size_t>& boundaries,
                       std::vector<size_t>& folded_boundaries) {
  FoldedText folded;
  foldText(utf8, folded);
  std::vector<size_t> at_unit;
  std::string out = toUTF8(folded.units, &at_unit);
  folded_boundaries.clear();
  size_t unit = 0;
  for (size_t boundary : boundaries) {
    while (unit < folded.units.size() && folded.origin[unit] < boundary) ++unit;
    folded_boundaries.push_back(at_unit[unit]);
  }
  return out;
}

TextMatcher::TextMatcher(std::string_view query) {
  foldText(query, buffer_);
  // Copied, because find() folds each text into the same buffer.
  query_ = buffer_.units;
  folded_utf8_ = toUTF8(query_);
}

std::vector<ByteRange> TextMatcher::find(std::string_view text) {
  std::vector<ByteRange> found;
  if (query_.empty()) return found;
  foldText(text, buffer_);
  const std::u16string& units = buffer_.units;
  for (size_t at = units.find(query_); at != std::u16string::npos;
       at = units.find(query_, at + 1)) {
    const size_t end = at + query_.size();
    // Refuses a hit that begins inside an expanded character, such as the second "s" of "ß". The
    // check on `end` does the same for its other side.
    if (!buffer_.startsCharacter[at]) continue;
    if (end < units.size()) {
      if (!buffer_.startsCharacter[end]) continue;
      UChar32 next;
      size_t i = end;
      U16_NEXT(units.data(), i, units.size(), next);
      // A mark after the hit belongs to its last character, so "e" is not found in "é".
      if (isMark(next)) continue;
    }
    const size_t begin_byte = buffer_.origin[at];
    const size_t end_byte = end < units.size() ? buffer_.origin[end] : buffer_.sourceSize;
    found.push_back(ByteRange{begin_byte, end_byte});
    // The loop adds 1, so the search resumes at `end` and hits never overlap: "aa" occurs twice in
    // "aaaa".
    at = end - 1;
  }
  return found;
}

bool TextMatcher::matches(std::string_view text) {
  // An empty query matches every text, although find() reports no ranges for it.
  if (query_.empty()) return true;
  return !find(text).empty();
}

std::string textRulesVersion() { return U_ICU_VERSION; }

bool isBlank(std::string_view utf8) {
  const int32_t size = static_cast<int32_t>(utf8.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  for (int32_t i = 0; i < size;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, size, c);
    if (!u_isUWhiteSpace(c)) return false;
  }
  return true;
}

bool hasLetterOrDigit(std::string_view utf8) {
  const int32_t size = static_cast<int32_t>(utf8.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  for (int32_t i = 0; i < size;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, size, c);
    if (u_isalnum(c)) return true;
  }
  return false;
}

// Owns the ICU iterator; the null check covers a constructor that failed to open it.
struct WordBreaker::Iterator {
  UBreakIterator* iterator = nullptr;
  ~Iterator() {
    if (iterator != nullptr) ubrk_close(iterator);
  }
};

WordBreaker::WordBreaker() : iterator_(std::make_unique<Iterator>()) {
  UErrorCode status = U_ZERO_ERROR;
  iterator_->iterator = ubrk_open(UBRK_WORD, "", nullptr, 0, &status);
  if (U_FAILURE(status)) {
    throw CLIError("Text cannot be split into words: " + std::string(u_errorName(status)) + ".");
  }
}

// Defined here because destroying the held Iterator needs its complete type.
WordBreaker::~WordBreaker() = default;

std::vector<ByteRange> WordBreaker::words(std::string_view utf8) {
  wide_.clear();
  offsets_.clear();
  const int32_t size = static_cast<int32_t>(utf8.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  for (int32_t i = 0; i < size;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, size, c);
    const size_t before = wide_.size();
    if (U_IS_BMP(c)) {
      wide_.push_back(static_cast<char16_t>(c));
    } else {
      wide_.push_back(static_cast<char16_t>(U16_LEAD(c)));
      wide_.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
    for (size_t u = before; u < wide_.size(); ++u) offsets_.push_back(static_cast<uint32_t>(at));
  }
  // One entry past the last unit, so that a word ending the text has an end offset.
  offsets_.push_back(static_cast<uint32_t>(utf8.size()));
  std::vector<ByteRange> found;
  UErrorCode status = U_ZERO_ERROR;
  // ICU keeps a pointer to this text rather than a copy, so wide_ must not change during the loop
  // below.
  ubrk_setText(iterator_->iterator, reinterpret_cast<const UChar*>(wide_.data()),
               static_cast<int32_t>(wide_.size()), &status);
  if (U_FAILURE(status)) return found;
  int32_t start = ubrk_first(iterator_->iterator);
  for (int32_t end = ubrk_next(iterator_->iterator); end != UBRK_DONE;
       start = end, end = ubrk_next(iterator_->iterator)) {
    // The status describes the segment that ends at the current boundary; spaces and punctuation
    // have none. "Hi, you" gives the ranges 0 to 2 and 4 to 7.
    if (ubrk_getRuleStatus(iterator_->iterator) == UBRK_WORD_NONE) continue;
    found.push_back(ByteRange{offsets_[static_cast<size_t>(start)],
                              offsets_[static_cast<size_t>(end)]});
  }
  return found;
}

}  // namespace colloquo
