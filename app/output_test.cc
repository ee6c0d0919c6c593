#include "app/output.h"

#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(AppOutput, PlainTextOfEveryKind) {
  struct Case {
    Json value;
    std::string text;
  };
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
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

TEST(AppOutput, FormatClock) {
  struct Case {
    double seconds;
    std::string text;
  };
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

TEST(AppOutput, ParseTimestamp) {
  struct Case {
    std::string text;
    std::optional<double> seconds;  // nothing: refused
  };
  const Case cases[] = {
      {"00:00:05", 5},
      {"00:01:00", 60},
      {"90", 90},
      {"1:30", 90},
      {"1:01.5", 61.5},
      {"60:00", 3600},
      {"1:00:00", 3600},
      {"0", 0},
      {"-0", 0},
      {"0.25", 0.25},
      {"+5", 5},
      {".5", 0.5},
      {"5.", 5},
      {"1e1", 10},
      {"1:59.999", 119.999},
      {"100:00:00", 360000},
      {"1000000", 1000000},  // no upper bound on the first piece
      {"", std::nullopt},
      {":", std::nullopt},
      {"1:60", std::nullopt},
      {"1:60.0", std::nullopt},
      {"1:59:60", std::nullopt},
      {"1::2", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"-1", std::nullopt},
      {"1:-1", std::nullopt},
      {"1:-0", 60},
      {"abc", std::nullopt},
      {"5s", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1: 5", std::nullopt},
      {"\t5", std::nullopt},
      {"1,5", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},
      // Forms strtod reads that nobody means as a time.
      {"0x5", std::nullopt},
      {"0X1A", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1:0x1e", std::nullopt},
      {"infinity", std::nullopt},
      {"NAN(1)", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"--5", std::nullopt},
      {"1.5e1", 15},
      {"2E-1", 0.2},
      {"1e308:00", std::nullopt},  // the product overflows
      {"1:", std::nullopt},
      {":5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    try {
      double got = parseTimestamp(c.text);
      ASSERT_TRUE(c.seconds.has_value()) << "accepted as " << got;
      EXPECT_DOUBLE_EQ(got, *c.seconds);
      EXPECT_FALSE(std::signbit(got));
    } catch (const CLIError& e) {
      ASSERT_FALSE(c.seconds.has_value()) << "refused: " << e.message();
      EXPECT_EQ(e.message(), "Invalid timestamp: " + c.text);
    }
  }
}

TEST(AppOutput, ParseTimestampIgnoresTheUserLocale) {
  // A locale of our own whose decimal point is a comma, so the test does not
  // depend on the locales installed.
  testing::TempDir dir;
  testing::writeFile(dir / "comma.src",
                     "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\n"
                     "grouping 3;3\nEND LC_NUMERIC\n");
  testing::runProcess({"localedef", "-c", "-i", dir / "comma.src", "-f", "ANSI_X3.4-1968",
                       dir / "comma"});
  const char* old_locpath = std::getenv("LOCPATH");
  std::optional<std::string> saved_locpath;
  if (old_locpath != nullptr) saved_locpath = old_locpath;
  const std::string saved_locale = std::setlocale(LC_NUMERIC, nullptr);
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  bool switched = std::setlocale(LC_NUMERIC, "comma") != nullptr &&
                  std::strtod("1.5", nullptr) == 1.0;

  double got = 0;
  std::string error;
  if (switched) {
    try {
      got = parseTimestamp("1:01.5");
    } catch (const CLIError& e) {
      error = e.message();
    }
  }
  std::setlocale(LC_NUMERIC, saved_locale.c_str());
  if (saved_locpath) ::setenv("LOCPATH", saved_locpath->c_str(), 1);
  else ::unsetenv("LOCPATH");

  if (!switched) GTEST_SKIP() << "could not make a locale with a decimal comma";
  EXPECT_EQ(error, "");
  EXPECT_EQ(got, 61.5);
}

TEST(AppOutput, ParseTimestampList) {
  EXPECT_EQ(parseTimestampList("00:00:05,00:01:00"), (std::vector<double>{5, 60}));
  EXPECT_EQ(parseTimestampList("5,5,1"), (std::vector<double>{5, 5, 1}));
  EXPECT_EQ(parseTimestampList("0"), (std::vector<double>{0}));

  struct Case {
    std::string text;
    std::string message;
  };
  const Case failures[] = {
      {"5,,6", "Invalid timestamp: "},
      {"5, 6", "Invalid timestamp:  6"},
      {"5,", "Invalid timestamp: "},
      {",5", "Invalid timestamp: "},
      {"", "Invalid timestamp: "},
      {"1:60,bad", "Invalid timestamp: 1:60"},  // the first bad piece ends the parse
      {"5,1:2:3:4,x", "Invalid timestamp: 1:2:3:4"},
  };
  for (const Case& c : failures) {
    try {
      parseTimestampList(c.text);
      ADD_FAILURE() << "'" << c.text << "' parsed";
    } catch (const CLIError& e) {
      EXPECT_EQ(e.message(), c.message) << "'" << c.text << "'";
    }
  }
}

TEST(AppOutput, JsonDocumentIsSortedWithPlainSlashesAndOneLineFeed) {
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

  std::ostringstream empty_out;
  printCommandOutput(empty_out, CommandOutput::lines(""));
  EXPECT_EQ(empty_out.str(), "");
}

}  // namespace
}  // namespace colloquo
