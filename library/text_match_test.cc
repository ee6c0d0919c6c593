#include "library/text_match.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace colloquo {
namespace {

TEST(LibraryTextMatch, FoldsCaseAndMatchesLiterally) {
  const struct {
    const char* query;
    const char* text;
    bool matches;
  } kCases[] = {
      {"budget", "The BUDGET was cut", true},
      {"BUDGET", "the budget", true},
      {"budgets", "the budget", false},
      {"Ä", "ärger", true},
      {"äpfel", "ÄPFEL und Birnen", true},
      {"straße", "STRASSE", true},        // full folding: ß is ss
      {"STRASSE", "Straße", true},
      {"s", "ß", false},                 // but half of ß is not a character of the text
      {"ǅ", "ǆ", true},                   // title case folds too
      {"K", "k", true},                  // Kelvin sign folds to ASCII k
      {"σ", "ΟΔΟΣ", true},               // final and medial sigma fold alike
      {"预算", "我们讨论了预算的问题", true},
      {"预算", "我们讨论了问题", false},
      {"가", "갈", false},                 // a syllable is not a part of another
      {"ä", "a\xCC\x88rger", true},      // decomposed text, composed query
      {"a\xCC\x88", "ärger", true},      // and the other way round
      {"a", "a\xCC\x88", false},         // a letter with a mark is another letter
      {"a", "ä", false},
      {"q", "q\xCC\x88", false},         // even where no composed form exists
      {"q", "q\xCC\x88 q", true},        // a later plain q still counts
      // Marks in either order are the same text.
      {"a\xCC\x81\xCC\xA3", "xa\xCC\xA3\xCC\x81x", true},
      {"a.c", "abc", false},             // pattern characters are literal
      {"a.c", "xa.cx", true},
      {"(x)*", "(X)*", true},
      {"[", "a[b", true},
      {"\\d", "\\D", true},
      {"^$", "a^$b", true},
      {" two", "one two", true},
      {"one  two", "one \t two", true},  // a run of white space is one space
      {"one two", "onetwo", false},
      {"caf\xC3\xA9", "CAFÉ", true},
  };
  for (const auto& c : kCases) {
    TextMatcher matcher(c.query);
    EXPECT_EQ(matcher.matches(c.text), c.matches) << c.query << " in " << c.text;
  }
}

// Matches are given as byte ranges of the text as written, however folding
// changed its length.
TEST(LibraryTextMatch, FindsByteRangesOfTheTextAsWritten) {
  const struct {
    const char* query;
    std::string text;
    std::vector<ByteRange> found;
  } kCases[] = {
      {"budget", "Budget, budget", {{0, 6}, {8, 14}}},
      {"strasse", "Große Straße", {{7, 14}}},
      {"ä", "Bär a\xCC\x88", {{1, 3}, {5, 8}}},
      {"aa", "aaaa", {{0, 2}, {2, 4}}},
      {"预算", "讨论预算", {{6, 12}}},
      {"x", "none", {}},
  };
  for (const auto& c : kCases) {
    TextMatcher matcher(c.query);
    EXPECT_EQ(matcher.find(c.text), c.found) << c.query << " in " << c.text;
  }
}

TEST(LibraryTextMatch, FoldedFormsAgreeWithTheMatcher) {
  EXPECT_EQ(foldedUTF8("Große  STRASSE"), "grosse strasse");
  EXPECT_EQ(TextMatcher("Ä").foldedQuery(), "a\xCC\x88");
  EXPECT_NE(foldedUTF8("Straße am Ärger").find(TextMatcher("ÄRGER").foldedQuery()),
            std::string::npos);
}

TEST(LibraryTextMatch, TellsBlankTextAndWords) {
  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank(" \t\n\xE3\x80\x80"));
  EXPECT_FALSE(isBlank(" x "));
  EXPECT_TRUE(hasLetterOrDigit("...7"));
  EXPECT_FALSE(hasLetterOrDigit("?!, -"));

  WordBreaker breaker;
  const std::string text = "Well, the budget's 2,400 — 我们讨论了预算.";
  std::vector<std::string> words;
  for (const ByteRange& word : breaker.words(text)) {
    words.push_back(text.substr(word.begin, word.end - word.begin));
  }
  EXPECT_EQ(words, (std::vector<std::string>{"Well", "the", "budget's", "2,400", "我们", "讨论",
                                             "了", "预算"}));
}

}  // namespace
}  // namespace colloquo
