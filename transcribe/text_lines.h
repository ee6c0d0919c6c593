// Text measured and broken the way a reader sees it: user-perceived
// characters, and lines broken only where Unicode allows a line to break.
#ifndef COLLOQUO_TRANSCRIBE_TEXT_LINES_H_
#define COLLOQUO_TRANSCRIBE_TEXT_LINES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace colloquo {

// The number of user-perceived characters (extended grapheme clusters) of
// `text`, which must be valid UTF-8: "é" written as e and a combining accent
// is one, as is a flag made of two regional indicators.
size_t characterCount(std::string_view text);

// `text` (valid UTF-8, one line) as lines of at most `width` characters
// (width >= 1). Lines break where Unicode line breaking allows it (after a
// space, between two Chinese characters, after a hyphen), filling each line
// as far as it goes; a word longer than a line is broken between its
// characters. Spaces at either end of a line are left out, and a text of
// nothing but spaces gives no lines.
std::vector<std::string> wrapLines(std::string_view text, size_t width);

// `text` (valid UTF-8, one line) cut at line-break opportunities into
// `parts` pieces of about equal characters: each cut is the opportunity
// nearest to its even share. Spaces at the cuts are left out; a text with
// fewer opportunities gives fewer pieces, and one of nothing but spaces none.
std::vector<std::string> splitEvenly(std::string_view text, size_t parts);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_TEXT_LINES_H_
