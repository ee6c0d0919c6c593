#include "library/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace colloquo {
namespace {

TEST(LibraryUtf8, LowercasedFoldsEveryLetter) {
  struct Case {
    std::string text;
    std::string lower;
  } cases[] = {
      {"SYS.M4A", "sys.m4a"},
      {"\xC3\x84" "BC", "\xC3\xA4" "bc"},  // beyond ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(lowercased(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace colloquo
