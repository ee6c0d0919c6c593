/*
 * Checks the argument parser and the integer option reader in-process, without running a command.
 * The tests are tables of cases: each row is passed to the function, and either the whole result
 * or the exact CLIError text is compared. The rows use real commands and options, so they depend
 * on the command table as well, and one test pins the names in that table.
 */
#include "app/arguments.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "library/errors.h"

namespace colloquo {
namespace {

using Words = std::vector<std::string>;

// Labels a case in failure output. The brackets show empty words and words with spaces: {"list",
// ""} becomes "[list][]", and no words at all give an empty label.
std::string joined(const Words& words) {
  std::string out;
  for (const std::string& w : words) out += "[" + w + "]";
  return out;
}

TEST(AppArguments, ParsesCommandsPositionalsValuesAndFlags) {
  struct Case {
    Words words;
    std::string command;
    Words positionals;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
  };
  // Help as the first word ends up in command and leaves flags empty, while help after a command
  // leaves the command alone and sets the "--help" flag. The rows pin both forms, since the caller
  // has to test for each of them.
  const Case cases[] = {
      {{}, "--help", {}, {}, {}},
      {{"help", "--bogus", "x"}, "help", {}, {}, {}},
      {{"-h", "list"}, "-h", {}, {}, {}},
      {{"--help", "--limit"}, "--help", {}, {}, {}},
      {{"list"}, "list", {}, {}, {}},
      {{"list", "--limit", "0", "--dir", "~/Movies", "--json"},
       "list", {}, {{"--limit", "0"}, {"--dir", "~/Movies"}}, {"--json"}},
      {{"info", "latest", "--json"}, "info", {"latest"}, {}, {"--json"}},
      {{"info", "a", "b"}, "info", {"a", "b"}, {}, {}},
      // A value that begins with a single "-" is still a value.
      {{"export-audio", "x", "--out", "-weird.m4a"}, "export-audio", {"x"}, {{"--out", "-weird.m4a"}}, {}},
      {{"list", "--limit", "-5"}, "list", {}, {{"--limit", "-5"}}, {}},
      {{"export-audio", "--out", "-h", "x"}, "export-audio", {"x"}, {{"--out", "-h"}}, {}},
      {{"export-audio", "x", "--track", "system", "--force"},
       "export-audio", {"x"}, {{"--track", "system"}}, {"--force"}},
      {{"extract-frames", "x", "--at", "1,2", "--out-dir", "o"},
       "extract-frames", {"x"}, {{"--at", "1,2"}, {"--out-dir", "o"}}, {}},
      {{"extract-frames", "x", "--at", "1", "--count", "3"},
       "extract-frames", {"x"}, {{"--at", "1"}, {"--count", "3"}}, {}},
      {{"transcript", "x", "--lang", "en-US", "--engine", "apple", "--force", "--json"},
       "transcript", {"x"}, {{"--lang", "en-US"}, {"--engine", "apple"}}, {"--force", "--json"}},
      {{"interview-mode", "--on"}, "interview-mode", {}, {}, {"--on"}},
      // Conflicting interview flags are the command's business, not the parser's.
      {{"interview-mode", "--on", "--off", "--status"}, "interview-mode", {}, {}, {"--on", "--off", "--status"}},
      // Help after the command, in either spelling and repeated, is one flag.
      {{"info", "-h"}, "info", {}, {}, {"--help"}},
      {{"info", "--help", "-h", "--help"}, "info", {}, {}, {"--help"}},
      // "help" after the command is an ordinary positional.
      {{"info", "help"}, "info", {"help"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.words));
    // All four members are compared in every row, so a word filed in the wrong place fails twice:
    // once where it is missing and once where it turned up.
    ParsedArguments parsed = parseArguments(c.words);
    EXPECT_EQ(parsed.command, c.command);
    EXPECT_EQ(parsed.positionals, c.positionals);
    EXPECT_EQ(parsed.values, c.values);
    EXPECT_EQ(parsed.flags, c.flags);
  }
}

TEST(AppArguments, RefusesWordsItCannotPlace) {
  struct Case {
    Words words;
    std::string message;
  };
  // A missing value, a repeated option and a value starting with "--" share one message. The rows
  // with two mistakes fix which one is reported: the leftmost, because the parser throws as it
  // walks.
  const Case cases[] = {
      {{"bogus"}, "Unknown command: bogus. Run --help."},
      {{"bogus", "--help"}, "Unknown command: bogus. Run --help."},
      {{"List"}, "Unknown command: List. Run --help."},
      {{""}, "Unknown command: . Run --help."},
      {{"list", "--limit"}, "Missing or repeated value for --limit."},
      {{"list", "--limit", "5", "--limit", "6"}, "Missing or repeated value for --limit."},
      {{"list", "--limit", "--json"}, "Missing or repeated value for --limit."},
      {{"list", "--dir", "--"}, "Missing or repeated value for --dir."},
      {{"export-audio", "x", "--out", "--force"}, "Missing or repeated value for --out."},
      {{"list", "--json", "--json"}, "Repeated flag: --json"},
      {{"interview-mode", "--on", "--on"}, "Repeated flag: --on"},
      {{"interview-mode", "--json"}, "Unknown option for interview-mode: --json"},
      {{"info", "x", "--force"}, "Unknown option for info: --force"},
      {{"info", "--limit", "3"}, "Unknown option for info: --limit"},
      {{"list", "--"}, "Unknown option for list: --"},
      {{"list", "-"}, "Unknown option for list: -"},
      {{"list", "--limit=5"}, "Unknown option for list: --limit=5"},
      {{"list", "-j"}, "Unknown option for list: -j"},
      // The walk stops at the first failure, even before a help flag.
      {{"list", "--bogus", "--help"}, "Unknown option for list: --bogus"},
      {{"list", "--json", "--json", "--bogus"}, "Repeated flag: --json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.words));
    try {
      parseArguments(c.words);
      // Reached when nothing was thrown. It records the failure without leaving the loop, so the
      // remaining rows still run.
      ADD_FAILURE() << "parsed without error";
    } catch (const CLIError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(AppArguments, CommandTableListsEveryCommandOnce) {
  std::set<std::string_view> names;
  for (const CommandRow& entry : commandTable()) {
    // insert reports false for a name already in the set, which is how a second row for the same
    // command is caught; the set comparison below could not see it.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
  }
  // Equality works both ways, so adding or removing a command in the table means changing this
  // list too.
  EXPECT_EQ(names, (std::set<std::string_view>{"list", "info", "export-audio", "extract-frames",
                                                "transcript", "interview-mode", "search"}));
}

TEST(AppArguments, IntegerOptionReadsBoundedDecimals) {
  constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    std::optional<std::string> value;  // nothing: option absent
    int64_t defaultValue;
    int64_t largest;
    bool allowZero;
    std::optional<int64_t> expected;   // nothing: refused
  };
  // 18446744073709551621 is 2^64 + 5 and would pass as 5 if the sum wrapped. 9223372036854775808
  // is one more than the type holds, so parsing fails. With a minus sign the same digits do parse,
  // and the row is refused because the number lies below 0.
  const Case cases[] = {
      // The list limit: 0 to 10000, no limit by default.
      {"--limit", std::nullopt, kNoLimit, 10000, true, kNoLimit},  // default unchecked
      {"--limit", "0", kNoLimit, 10000, true, 0},
      {"--limit", "10000", kNoLimit, 10000, true, 10000},
      {"--limit", "+7", kNoLimit, 10000, true, 7},
      {"--limit", "007", kNoLimit, 10000, true, 7},
      {"--limit", "-0", kNoLimit, 10000, true, 0},
      {"--limit", "10001", kNoLimit, 10000, true, std::nullopt},
      {"--limit", "-1", kNoLimit, 10000, true, std::nullopt},
      {"--limit", "5x", kNoLimit, 10000, true, std::nullopt},
      {"--limit", "", kNoLimit, 10000, true, std::nullopt},
      {"--limit", "+", kNoLimit, 10000, true, std::nullopt},
      {"--limit", "-", kNoLimit, 10000, true, std::nullopt},
      {"--limit", " 5", kNoLimit, 10000, true, std::nullopt},
      {"--limit", "5 ", kNoLimit, 10000, true, std::nullopt},
      {"--limit", "1.0", kNoLimit, 10000, true, std::nullopt},
      {"--limit", "1e3", kNoLimit, 10000, true, std::nullopt},
      {"--limit", "0x10", kNoLimit, 10000, true, std::nullopt},
      {"--limit", "++5", kNoLimit, 10000, true, std::nullopt},
      {"--limit", "\xD9\xA3", kNoLimit, 10000, true, std::nullopt},  // ARABIC-INDIC DIGIT THREE
      // Beyond the 64-bit range does not parse, and must not wrap around.
      {"--limit", "18446744073709551621", kNoLimit, 10000, true, std::nullopt},
      {"--limit", "9223372036854775808", kNoLimit, kNoLimit, true, std::nullopt},
      {"--limit", "9223372036854775807", kNoLimit, kNoLimit, true, kNoLimit},
      {"--limit", "-9223372036854775808", kNoLimit, kNoLimit, true, std::nullopt},
      // The frame count: 1 to 1000, 4 by default.
      {"--count", std::nullopt, 4, 1000, false, 4},
      {"--count", "0", 4, 1000, false, std::nullopt},
      {"--count", "1", 4, 1000, false, 1},
      {"--count", "1000", 4, 1000, false, 1000},
      {"--count", "1001", 4, 1000, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + (c.value ? "'" + *c.value + "'" : std::string("absent")));
    // The map is never empty, so the rows with an absent option show that the lookup goes by name
    // and does not take whatever value is there.
    std::map<std::string, std::string> values = {{"--other", "1"}};
    if (c.value) values[c.name] = *c.value;
    try {
      int64_t got = integerOption(c.name, c.defaultValue, c.largest, c.allowZero, values);
      // ASSERT leaves the test at once, which keeps the next line from reading an empty optional
      // when a value that should be refused was accepted.
      ASSERT_TRUE(c.expected.has_value()) << "accepted as " << got;
      EXPECT_EQ(got, *c.expected);
    } catch (const CLIError& e) {
      ASSERT_FALSE(c.expected.has_value()) << "refused: " << e.message();
      // The lower bound in the message follows allowZero: "--count" with "0" must say "between 1
      // and 1000", while "--limit" says "between 0 and 10000".
      EXPECT_EQ(e.message(), c.name + " must be an integer between " + (c.allowZero ? "0" : "1") +
                                 " and " + std::to_string(c.largest) + ".");
    }
  }
}

}  // namespace
}  // namespace colloquo
