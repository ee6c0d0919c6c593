// Lower case, and the control-character rules for text shown to a person and
// text stored.
#include "library/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace colloquo {
namespace {

TEST(LibraryUTF8, LowercasedFoldsEveryLetter) {
  struct Case {
    std::string text;
    std::string lower;
  } cases[] = {
      {"SYS.M4A", "sys.m4a"},
      {"\xC3\x84" "BC", "\xC3\xA4" "bc"},  // beyond ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(lowercased(c.text), c.lower) << c.text;
}

TEST(LibraryUTF8, EscapesEveryControlAndInvalidByteForDisplay) {
  const struct {
    std::string text;
    std::string shown;
    std::string shown_keeping_lines;
  } kCases[] = {
      {"plain name.mov", "plain name.mov", "plain name.mov"},
      {"Ärger 面试官 🎙", "Ärger 面试官 🎙", "Ärger 面试官 🎙"},
      {"back\\slash", "back\\slash", "back\\slash"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd", "a\\tb\nc\\rd"},
      // OSC 52 (write the clipboard), ended by BEL; CSI to clear the screen.
      {"x\x1B]52;c;aGk=\x07y", "x\\x1B]52;c;aGk=\\x07y", "x\\x1B]52;c;aGk=\\x07y"},
      {"\x1B[2J\x1B[H", "\\x1B[2J\\x1B[H", "\\x1B[2J\\x1B[H"},
      {std::string("nul\0end", 7), "nul\\x00end", "nul\\x00end"},
      {"del\x7F", "del\\x7F", "del\\x7F"},
      // C1 controls as characters: NEL, CSI, ST; U+00A0 is no control.
      {"a\xC2\x85" "b\xC2\x9B" "c\xC2\x9C" "d\xC2\xA0", "a\\u0085b\\u009Bc\\u009Cd\xC2\xA0",
       "a\\u0085b\\u009Bc\\u009Cd\xC2\xA0"},
      // Bytes that are no UTF-8: a lone 0x9B (CSI to an 8-bit terminal), a
      // cut sequence, an overlong one.
      {"a\x9B" "b\xE4\xB8" "c\xC0\xAF", "a\\x9Bb\\xE4\\xB8c\\xC0\\xAF",
       "a\\x9Bb\\xE4\\xB8c\\xC0\\xAF"},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(escapeControlCharacters(c.text), c.shown) << c.shown;
    EXPECT_EQ(escapeControlCharacters(c.text, true), c.shown_keeping_lines) << c.shown;
  }
}

TEST(LibraryUTF8, StoredTextKeepsNoControlCharacters) {
  const struct {
    std::string text;
    std::string stored;
  } kCases[] = {
      {"hello world", "hello world"},
      {"line\nbreak\ttab\rreturn\x0B\x0C", "line break tab return  "},
      {"\x1B]52;c;aGk=\x07said", "]52;c;aGk=said"},
      {"\x1B[31mred\x1B[0m", "[31mred[0m"},
      {"next\xC2\x85line \xC2\x9B" "2J", "next line 2J"},
      {std::string("del\x7F and \x00nul", 13), "del and nul"},
      {"面试官\xE2\x80\xA8 kept", "面试官\xE2\x80\xA8 kept"},  // U+2028 is no control
      {"bad \xFF byte", "bad \xFF byte"},                     // repaired elsewhere
  };
  for (const auto& c : kCases) EXPECT_EQ(withoutControlCharacters(c.text), c.stored) << c.stored;
}

}  // namespace
}  // namespace colloquo
