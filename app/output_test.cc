/*
 * Checks the exact text of plain values, clock times, JSON documents and command output. Most
 * tests run a table of inputs and expected strings, while the printing tests write to string
 * streams and compare every byte. A change in spacing, key order or number form therefore fails
 * here.
 */
#include "app/output.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace colloquo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(AppOutput, PlainTextOfEveryKind) {
  struct Case {
    Json value;
    std::string text;
  };
  // The integer limits exercise both the signed and the unsigned branch. The reals pin where the
  // notation changes: 9007199254740992.0 and 0.0001 stay decimal, while 1e16 and 0.00001 take an
  // exponent.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"say \"hi\"", "say \"hi\""},  // top-level text is never quoted
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {60.0, "60.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.0, "-3.0"},
      {12.345, "12.345"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {3725.4, "3725.4"},
      {100000.0, "100000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {true, "true"},
      {false, "false"},
      {nullptr, "<null>"},
      {Json::object(), "[:]"},
      {Json::array(), "[]"},
      {Json{{"width", 1080}, {"height", 1920}, {"codec", "avc1"}},
       "[\"codec\": \"avc1\", \"height\": 1920, \"width\": 1080]"},
      {Json{{"a", nullptr}, {"b", 2.0}, {"c", false}}, "[\"a\": <null>, \"b\": 2.0, \"c\": false]"},
      {Json{{"k", Json::array({1, "x"})}}, "[\"k\": [1, \"x\"]]"},
      {Json::array({"a/b", 1, 2.5, nullptr, Json::object()}), "[\"a/b\", 1, 2.5, <null>, [:]]"},
      // Nested text stays on one line and its quotes stay unambiguous.
      {Json::array({"tab\there", "line\nbreak", "q\"uote", "back\\slash"}),
       "[\"tab\\there\", \"line\\nbreak\", \"q\\\"uote\", \"back\\\\slash\"]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plainText(c.value), c.text) << c.value.dump();
  }
}

TEST(AppOutput, PlainTextRealsReadBackExactly) {
  const double values[] = {0.1 + 0.2, 59.99, 1e-300, 123456.789, 2.5e-8, 1e21, 5e-324};
  for (double value : values) {
    std::string text = plainText(Json(value));
    // Exact equality is intended: 0.1 + 0.2 must not come back as 0.3, and 5e-324, the smallest
    // positive double, must not become zero.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

TEST(AppOutput, FormatClock) {
  struct Case {
    double seconds;
    std::string text;
  };
  // Fractions are dropped, not rounded, so 59.99 stays at 00:59. The hour field appears from 3600
  // on and grows past two digits when needed: 100000 is 27 hours (97200), 46 minutes (2760) and 40
  // seconds. Negative and non-finite times give 00:00.
  const Case cases[] = {
      {0, "00:00"},
      {-5, "00:00"},
      {-0.5, "00:00"},
      {kInf, "00:00"},
      {-kInf, "00:00"},
      {kNaN, "00:00"},
      {59.9, "00:59"},
      {59.99, "00:59"},
      {60, "01:00"},
      {3599, "59:59"},
      {3599.999, "59:59"},
      {3600, "01:00:00"},
      {3725.4, "01:02:05"},
      {100000, "27:46:40"},
      {360000, "100:00:00"},
      {1e30, "2562047788015215:30:07"},  // beyond 64 bits: the largest value
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatClock(c.seconds), c.text) << c.seconds;
  }
}

TEST(AppOutput, JsonDocumentIsSortedWithPlainSlashesAndOneLineFeed) {
  // The keys are given out of order so that the expected text proves the sorting.
  Json value = {{"zeta", 1}, {"alpha", "/Users/x/Library/a b.m4a"}, {"mid", Json::array({1.5})}};
  std::string text = jsonDocument(value);
  EXPECT_EQ(text,
            "{\n"
            "  \"alpha\": \"/Users/x/Library/a b.m4a\",\n"
            "  \"mid\": [\n"
            "    1.5\n"
            "  ],\n"
            "  \"zeta\": 1\n"
            "}\n");
  EXPECT_EQ(jsonDocument(Json::array()), "[]\n");

  std::ostringstream out;
  // The stream must receive the same bytes that jsonDocument() returns, with no second line feed.
  printJSON(out, value);
  EXPECT_EQ(out.str(), text);
}

TEST(AppOutput, CommandOutputPrintsJsonOrTextAsItStands) {
  std::ostringstream json_out;
  printCommandOutput(json_out, CommandOutput::document(Json{{"b", 1}, {"a", "x/y"}}));
  EXPECT_EQ(json_out.str(), "{\n  \"a\": \"x/y\",\n  \"b\": 1\n}\n");

  std::ostringstream text_out;
  printCommandOutput(text_out, CommandOutput::lines("one\ntwo\n"));
  EXPECT_EQ(text_out.str(), "one\ntwo\n");

  // Empty text must write nothing, not even a line feed: searchCommand() returns it when nothing
  // was found.
  std::ostringstream empty_out;
  printCommandOutput(empty_out, CommandOutput::lines(""));
  EXPECT_EQ(empty_out.str(), "");
}

}  // namespace
}  // namespace colloquo
