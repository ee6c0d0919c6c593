#include "library/clock.h"

#include <stdlib.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

TEST(LibraryClock, FormatsTruncatedMinutesOrHours) {
  const struct {
    double seconds;
    const char* text;
  } kCases[] = {
      {0, "00:00"},
      {-5, "00:00"},
      {-0.5, "00:00"},
      {std::numeric_limits<double>::infinity(), "00:00"},
      {-std::numeric_limits<double>::infinity(), "00:00"},
      {std::nan(""), "00:00"},
      {5, "00:05"},
      {59.9, "00:59"},
      {60, "01:00"},
      {3599, "59:59"},
      {3599.999, "59:59"},
      {3600, "01:00:00"},
      {3661.5, "01:01:01"},
      {100000, "27:46:40"},
      {360000, "100:00:00"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(formatClock(c.seconds), c.text) << "seconds " << c.seconds;
  }
}

TEST(LibraryClock, ParseTimestamp) {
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

TEST(LibraryClock, ParseTimestampIgnoresTheUserLocale) {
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

TEST(LibraryClock, ParseTimestampList) {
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

}  // namespace
}  // namespace colloquo
