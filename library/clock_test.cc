/*
 * Checks clock text, timestamp parsing, lists and ranges, mostly through tables of inputs and
 * expected results. Refusals are compared by their exact message, so a change of wording has to be
 * made here too. One test switches the locale and LOCPATH of the whole process and puts both back
 * before it judges its results.
 */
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
  // Truncation shows at 3599.999, which stays "59:59" and does not become an hour. For 100000, 27
  // hours are 97200 seconds, and the remaining 2800 are 46 minutes and 40 seconds.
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
  // "60:00" passes because only pieces after the first must stay below 60, which is also why
  // "1:60" fails. In "1e308:00" both pieces are finite and only the total becomes infinite, while
  // "1e999" is already refused as a piece.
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
      // A failed ASSERT returns from the whole test, so the first case wrongly accepted or refused
      // hides those after it.
      ASSERT_TRUE(c.seconds.has_value()) << "accepted as " << got;
      EXPECT_DOUBLE_EQ(got, *c.seconds);
      // Negative zero compares equal to 0, so only the sign bit shows whether "-0" came back as
      // plain zero.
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
  // The text is copied because the pointer from getenv may stop being valid once setenv changes
  // the variable.
  if (old_locpath != nullptr) saved_locpath = old_locpath;
  // A null locale argument only asks for the current name. It is copied since a later setlocale
  // call may overwrite the returned string.
  const std::string saved_locale = std::setlocale(LC_NUMERIC, nullptr);
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  // The strtod call proves that the comma is in force: it stops at the point in "1.5" and returns
  // 1. Without this check the test could pass under an ordinary locale and show nothing.
  bool switched = std::setlocale(LC_NUMERIC, "comma") != nullptr &&
                  std::strtod("1.5", nullptr) == 1.0;

  // The outcome is only recorded here and judged after the locale is restored, so a failed
  // expectation cannot leave the comma locale to later tests.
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
  // A variable that was unset must be removed again, as an empty value is not the same as none.
  if (saved_locpath) ::setenv("LOCPATH", saved_locpath->c_str(), 1);
  else ::unsetenv("LOCPATH");

  if (!switched) GTEST_SKIP() << "could not make a locale with a decimal comma";
  EXPECT_EQ(error, "");
  // A parser that followed the user's locale would stop at the point and give 61.
  EXPECT_EQ(got, 61.5);
}

TEST(LibraryClock, ParseTimestampList) {
  EXPECT_EQ(parseTimestampList("00:00:05,00:01:00"), (std::vector<double>{5, 60}));
  EXPECT_EQ(parseTimestampList("5,5,1"), (std::vector<double>{5, 5, 1}));
  EXPECT_EQ(parseTimestampList("0"), (std::vector<double>{0}));

  // The message carries just the failing piece, untrimmed. For "5, 6" that piece is " 6", hence
  // the two spaces after the colon.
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

TEST(LibraryClock, APartIsReadFromFromAndTo) {
  EXPECT_FALSE(parsePart(std::nullopt, std::nullopt).has_value());
  const struct {
    std::optional<std::string> from;
    std::optional<std::string> to;
    double seconds_from;
    std::optional<double> seconds_to;
  } kParts[] = {
      {"1:30", "2:00.5", 90, 120.5},
      {"0:00:05", std::nullopt, 5, std::nullopt},
      {std::nullopt, "45", 0, 45},
  };
  for (const auto& c : kParts) {
    std::optional<PartRequest> part = parsePart(c.from, c.to);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(part->from, c.seconds_from);
    EXPECT_EQ(part->to, c.seconds_to);
  }
  // With no --to, the part runs to the duration passed in.
  const Part whole = partWithin(*parsePart("10", std::nullopt), 252.947);
  EXPECT_EQ(whole.from, 10);
  EXPECT_EQ(whole.to, 252.947);
}

// Malformed, reversed and past the end: one line each, naming the option.
TEST(LibraryClock, RangeErrorsNameWhatIsWrong) {
  // 252.947 seconds are 4 minutes and 12.947 seconds, shown as "04:12.94". A start at exactly that
  // moment is refused because nothing would follow it. "60" and "1:00" are the same time written
  // differently, so they fail the order check, and the message repeats each as typed.
  const struct {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::string message;
  } kCases[] = {
      {"1:7x", "2:00", "Invalid --from time: 1:7x. Write seconds, M:S or H:M:S."},
      {"1:00", "", "Invalid --to time: . Write seconds, M:S or H:M:S."},
      {"-5", std::nullopt, "Invalid --from time: -5. Write seconds, M:S or H:M:S."},
      {"2:00", "1:00", "--from 2:00 must be before --to 1:00."},
      {"60", "1:00", "--from 60 must be before --to 1:00."},
      {std::nullopt, "0", "--to 0 must be after the start of the recording."},
      {"4:13", std::nullopt, "--from 4:13 is past the end of the recording (04:12.94)."},
      {"4:12.947", std::nullopt, "--from 4:12.947 is past the end of the recording (04:12.94)."},
      {"1:00", "4:13", "--to 4:13 is past the end of the recording (04:12.94)."},
      {std::nullopt, "1:00:00", "--to 1:00:00 is past the end of the recording (04:12.94)."},
  };
  for (const auto& c : kCases) {
    try {
      // Either call may throw, so one table covers both stages. Each row gives at least one
      // option, which keeps the optional from being empty when it is dereferenced.
      std::optional<PartRequest> part = parsePart(c.from, c.to);
      partWithin(*part, 252.947);
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const CLIError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // The end itself is in range; an hour-long recording's end shows its hours.
  EXPECT_EQ(partWithin(*parsePart(std::nullopt, "4:12.947"), 252.947).to, 252.947);
  try {
    // 3723.5 is 3600 + 2 * 60 + 3.5, so the end reads "01:02:03" with ".50" added.
    partWithin(*parsePart("3:00:00", std::nullopt), 3723.5);
    ADD_FAILURE();
  } catch (const CLIError& e) {
    EXPECT_EQ(e.message(), "--from 3:00:00 is past the end of the recording (01:02:03.50).");
  }
}

}  // namespace
}  // namespace colloquo
