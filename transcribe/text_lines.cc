// Characters and line breaks by ICU's break iterators.
#include "transcribe/text_lines.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "library/errors.h"

namespace colloquo {
namespace {

// The byte offsets where `kind` allows a break in `text`: 0, each break, and
// the end.
std::vector<size_t> boundaries(std::string_view text, UBreakIteratorType kind) {
  // Starting with 0 means the list is never empty, so callers may subtract 1 from its size; empty
  // text gives just {0}.
  std::vector<size_t> offsets{0};
  if (text.empty()) return offsets;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status),
      &utext_close);
  // The iterator is opened without text, which is attached below as a UText so that ICU reports
  // byte offsets into the UTF-8 rather than UTF-16 positions.
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
      ubrk_open(kind, "", nullptr, 0, &status), &ubrk_close);
  // One status runs through all three calls, so a failure in either open skips this step and
  // reaches the throw below.
  if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), utext.get(), &status);
  if (U_FAILURE(status)) {
    throw CLIError("Text cannot be broken into lines: " + std::string(u_errorName(status)) + ".");
  }
  ubrk_first(breaks.get());
  for (int32_t at = ubrk_next(breaks.get()); at != UBRK_DONE; at = ubrk_next(breaks.get())) {
    // Keeps the offsets strictly ascending, which the binary searches in wrapLines and splitEvenly
    // rely on.
    if (static_cast<size_t>(at) > offsets.back()) offsets.push_back(static_cast<size_t>(at));
  }
  if (offsets.back() != text.size()) offsets.push_back(text.size());
  return offsets;
}

}  // namespace

size_t characterCount(std::string_view text) {
  // n characters have n + 1 boundaries, counting both ends.
  return boundaries(text, UBRK_CHARACTER).size() - 1;
}

std::vector<std::string> wrapLines(std::string_view text, size_t width) {
  // With a width of 0 the cutting loop below would cut at its own start and never advance.
  width = std::max<size_t>(width, 1);
  const std::vector<size_t> characters = boundaries(text, UBRK_CHARACTER);
  const std::vector<size_t> breaks = boundaries(text, UBRK_LINE);
  // Both offsets lie on character boundaries: line breaks always do.
  auto index = [&](size_t offset) {
    return static_cast<size_t>(
        std::lower_bound(characters.begin(), characters.end(), offset) - characters.begin());
  };
  auto count = [&](size_t from, size_t to) { return index(to) - index(from); };

  std::vector<std::string> lines;
  bool open = false;
  size_t line_start = 0;
  size_t line_end = 0;  // the end of the line's text, without trailing spaces
  for (size_t k = 0; k + 1 < breaks.size(); ++k) {
    size_t start = breaks[k];
    size_t end = breaks[k + 1];
    while (end > start && text[end - 1] == ' ') --end;
    if (open) {
      // The count runs from the line's start to the trimmed end, so spaces between words use up
      // width but trailing ones do not: "the quick brown " fits a width of 15. A piece of only
      // spaces leaves line_end alone.
      if (end == start || count(line_start, end) <= width) {
        if (end > start) line_end = end;
        continue;
      }
      // The piece that did not fit is not consumed here: it falls through and starts the next
      // line.
      lines.emplace_back(text.substr(line_start, line_end - line_start));
      open = false;
    }
    while (start < end && text[start] == ' ') ++start;
    if (start == end) continue;
    // A word wider than a line fills whole lines of its own first.
    while (count(start, end) > width) {
      // The loop condition puts index(start) + width before index(end), so the lookup stays in
      // range. "abcdefghij" at width 4 is cut at 4 and 8; "ij" stays open for later words to join.
      const size_t cut = characters[index(start) + width];
      lines.emplace_back(text.substr(start, cut - start));
      start = cut;
    }
    open = true;
    line_start = start;
    line_end = end;
  }
  if (open) lines.emplace_back(text.substr(line_start, line_end - line_start));
  return lines;
}

std::vector<std::string> splitEvenly(std::string_view text, size_t parts) {
  const std::vector<size_t> characters = boundaries(text, UBRK_CHARACTER);
  const std::vector<size_t> breaks = boundaries(text, UBRK_LINE);
  auto index = [&](size_t offset) {
    return static_cast<size_t>(
        std::lower_bound(characters.begin(), characters.end(), offset) - characters.begin());
  };
  auto trimmed = [&](size_t from, size_t to) {
    while (from < to && text[from] == ' ') ++from;
    while (to > from && text[to - 1] == ' ') --to;
    return std::string(text.substr(from, to - from));
  };
  std::vector<std::string> pieces;
  const size_t total = characters.size() - 1;
  size_t from = 0;
  size_t b = 1;  // the next opportunity to consider
  // Stops short of the last offset, the end of the text, which belongs to the rest; with parts 0
  // or 1 the whole trimmed text is one piece.
  for (size_t k = 1; k < parts && b + 1 < breaks.size(); ++k) {
    // "the quick brown fox" in 2 parts has 19 characters and a share of 9.5; of the breaks 4, 10
    // and 16, the cut falls at 10, giving "the quick" and "brown fox".
    const double share = static_cast<double>(total) * static_cast<double>(k) /
                         static_cast<double>(parts);
    // The opportunity nearest the share, never before the last cut.
    while (b + 2 < breaks.size() &&
           std::abs(static_cast<double>(index(breaks[b + 1])) - share) <
               std::abs(static_cast<double>(index(breaks[b])) - share)) {
      ++b;
    }
    std::string piece = trimmed(from, breaks[b]);
    if (!piece.empty()) pieces.push_back(std::move(piece));
    from = breaks[b];
    // Moving past the used opportunity keeps two shares from cutting at the same place.
    ++b;
  }
  std::string rest = trimmed(from, text.size());
  if (!rest.empty()) pieces.push_back(std::move(rest));
  return pieces;
}

}  // namespace colloquo
