/*
 * Checks character counting and line wrapping against tables of inputs and expected results, each
 * walked by one loop. The inputs mix ASCII, Chinese, combining accents and a flag, so that bytes,
 * code points and perceived characters give different counts.
 */
#include "transcribe/text_lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace colloquo {
namespace {

TEST(TranscribeTextLines, CountsWhatAReaderSeesAsOneCharacter) {
  const struct {
    const char* text;
    size_t characters;
  } kCases[] = {
      {"", 0},
      {"abc", 3},
      {"我们", 2},
      {"e\xCC\x81t\xC3\xA9", 3},               // e + combining acute, t, precomposed é
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},  // a flag: two regional indicators
  };
  // EXPECT_EQ records a failure and carries on, so one bad row does not hide the others.
  for (const auto& c : kCases) EXPECT_EQ(characterCount(c.text), c.characters) << c.text;
}

TEST(TranscribeTextLines, BreaksWhereALineMayBreak) {
  const struct {
    const char* label;
    std::string text;
    // Measured in perceived characters, not bytes: the 13 Chinese characters take 39 bytes but
    // wrap at 5 into lines of 5, 5 and 3.
    size_t width;
    std::vector<std::string> lines;
  } kCases[] = {
      {"fits", "short text", 42, {"short text"}},
      {"fills each line as far as it goes",
       "the quick brown fox jumps over the lazy dog", 15,
       {"the quick brown", "fox jumps over", "the lazy dog"}},
      {"a word exactly as wide as the line", "abcde fgh", 5, {"abcde", "fgh"}},
      {"a word wider than a line is cut", "abcdefghij xy", 4, {"abcd", "efgh", "ij", "xy"}},
      {"spaces at the ends and in runs", "  one   two  ", 5, {"one", "two"}},
      {"only spaces", "   ", 5, {}},
      {"Chinese breaks between characters", "我们今天讨论项目的进展情况", 5,
       {"我们今天讨", "论项目的进", "展情况"}},
      {"a hyphen allows a break after it", "well-known", 6, {"well-", "known"}},
      {"a combining mark stays with its letter", "e\xCC\x81" "e\xCC\x81" "e\xCC\x81", 2,
       {"e\xCC\x81" "e\xCC\x81", "e\xCC\x81"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(wrapLines(c.text, c.width), c.lines) << c.label;
}

}  // namespace
}  // namespace colloquo
