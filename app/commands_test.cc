// The command table against everything that must agree with it: the usage
// text, the choice messages, the exclusive options and the bash completion.
#include "app/commands.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/cli.h"
#include "library/errors.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using Words = std::vector<std::string>;

// The separator goes in only once the text is non-empty, so one part stands alone and an empty
// list gives "". {"mixed", "system", "mic"} with "|" gives "mixed|system|mic".
std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
  std::string text;
  for (std::string_view part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// The usage line of a command: "  <name> ...".
std::string usageLine(std::string_view name) {
  // The first matching line wins. The name must be followed by a space or the end of the line, so
  // a command whose name begins another's, such as "export" beside "export-audio", does not take
  // that one's line. No match gives "", which the caller has to check for.
  std::istringstream lines{std::string(usageText())};
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  " + std::string(name) + " ", 0) == 0 || line == "  " + std::string(name)) {
      return line;
    }
  }
  return "";
}

// Counts an option where its dashes follow a space or an opening bracket. "[--json]" counts once,
// in the second loop, and "[--a | --b]" counts twice, once in each loop. An option written
// straight after "|" with no space is not counted, so the usage text has to keep that space.
size_t optionCount(const std::string& line) {
  size_t count = 0;
  for (size_t at = line.find(" --"); at != std::string::npos; at = line.find(" --", at + 1)) {
    ++count;
  }
  for (size_t at = line.find("[--"); at != std::string::npos; at = line.find("[--", at + 1)) {
    ++count;
  }
  return count;
}

// Works in both directions: each option of the row is looked up in its usage line, and the final
// count shows that the line has no option the row lacks.
TEST(AppCommands, UsageTextShowsEveryRowAsTheTableHasIt) {
  for (const CommandRow& row : commandTable()) {
    SCOPED_TRACE(row.name);
    const std::string line = usageLine(row.name);
    ASSERT_FALSE(line.empty()) << "no usage line";
    const bool query = row.argument == ArgumentKind::query;
    EXPECT_EQ(line.find("<id|latest|path>") != std::string::npos,
              row.recordingArguments == 1 && !query);
    EXPECT_EQ(line.find("<query>") != std::string::npos, query);
    for (const ValueOption& option : row.valueOptions) {
      // The closing bracket is part of the text searched for, so a choice option must show exactly
      // the table's values in the table's order: "--track mixed|system|mic]" is not found if the
      // line lists a fourth value. A free-text option is only looked for by its name and the space
      // after it.
      const std::string shown = std::string(option.name) + " " +
                                (option.allowed.empty() ? "" : join(option.allowed, "|") + "]");
      EXPECT_NE(line.find(shown), std::string::npos) << shown;
    }
    for (std::string_view flag : row.flags) {
      EXPECT_NE(line.find(std::string(flag)), std::string::npos) << flag;
    }
    if (!row.exclusive.empty()) {
      // Exclusive options are shown as alternatives within one bracket.
      const size_t first = line.find(std::string(row.exclusive.front()));
      const size_t last = line.find(std::string(row.exclusive.back()));
      ASSERT_NE(first, std::string::npos);
      ASSERT_NE(last, std::string::npos);
      // Spans from the first exclusive option to the last, so the row's group must have the order
      // of the usage line. Three options need two bars between them, and a "]" in the span would
      // mean that they sit in separate brackets.
      const std::string between = line.substr(first, last - first);
      EXPECT_EQ(static_cast<size_t>(std::count(between.begin(), between.end(), '|')),
                row.exclusive.size() - 1)
          << between;
      EXPECT_EQ(between.find(']'), std::string::npos) << between;
    }
    // The lookups above only prove that nothing is missing; equal counts also rule out an option
    // left in the usage text after its row lost it.
    EXPECT_EQ(optionCount(line), row.valueOptions.size() + row.flags.size()) << line;
  }
}

TEST(AppCommands, ChoiceOptionsNameTheirValuesAndDefaults) {
  struct Case {
    std::string_view command;
    std::string_view option;
    std::string_view defaultValue;
    std::string message;
  };
  const Case cases[] = {
      {"export-audio", "--track", "mixed", "--track must be mixed, system, or mic."},
      {"transcript", "--lang", "zh-CN", "--lang must be zh-CN or en-US."},
      {"transcript", "--engine", "auto", "--engine must be auto, whisper, or apple."},
      {"transcript", "--format", "markdown", "--format must be markdown, srt, or vtt."},
      {"transcript", "--mic-track", "1", "--mic-track must be 0 or 1."},
  };
  // Counts the options with a fixed set of values over the whole table, so a choice option added
  // there without a case here fails the test.
  size_t choices = 0;
  for (const CommandRow& row : commandTable()) {
    for (const ValueOption& option : row.valueOptions) choices += option.allowed.empty() ? 0 : 1;
  }
  EXPECT_EQ(choices, std::size(cases)) << "every choice option has a case";
  // Stays empty when the usage text has no "Defaults: " line, and then the search at the end of
  // each case fails.
  std::string defaults;
  std::istringstream lines{std::string(usageText())};
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Defaults: ", 0) == 0) defaults = line;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option));
    const CommandRow* row = findCommand(c.command);
    ASSERT_NE(row, nullptr);
    // No value is given, so choiceValue has to fall back. For --lang it consults COLLOQUO_LANG
    // first, so the expected zh-CN presumes that the environment running the test does not set it
    // to en-US.
    ParsedArguments absent{std::string(c.command), {"x"}, {}, {}};
    EXPECT_EQ(choiceValue(*row, c.option, absent), c.defaultValue);
    for (std::string_view allowed : findValueOption(*row, c.option)->allowed) {
      ParsedArguments given{
          std::string(c.command), {"x"}, {{std::string(c.option), std::string(allowed)}}, {}};
      EXPECT_EQ(choiceValue(*row, c.option, given), allowed);
    }
    // None of these is an allowed value of any option above: matching is exact in case and
    // spacing, and an option given as "" is an error, not an absent option.
    for (const char* wrong : {"", "bogus", "MIXED", "zh-cn", " auto"}) {
      ParsedArguments given{std::string(c.command), {"x"}, {{std::string(c.option), wrong}}, {}};
      // Caught by hand instead of with EXPECT_THROW, because the wording of the message is
      // compared too.
      try {
        choiceValue(*row, c.option, given);
        ADD_FAILURE() << "accepted '" << wrong << "'";
      } catch (const CLIError& e) {
        EXPECT_EQ(e.message(), c.message);
      }
    }
    // The leading space makes the default start a word of the line; what follows it is not
    // checked.
    EXPECT_NE(defaults.find(" " + std::string(c.defaultValue)), std::string::npos) << defaults;
  }
}

// COLLOQUO_LANG stands in for an absent --lang; a value it cannot take is
// one warning line and the default.
TEST(AppCommands, LanguageVariableIsTheDefaultLanguage) {
  struct Case {
    const char* variable;  // nullptr: unset
    const char* lang;      // nullptr: no --lang
    std::string expected;
    std::string warning;
  };
  const Case cases[] = {
      {nullptr, nullptr, "zh-CN", ""},
      {"en-US", nullptr, "en-US", ""},
      {"zh-CN", nullptr, "zh-CN", ""},
      {"", nullptr, "zh-CN", ""},
      {"en-US", "zh-CN", "zh-CN", ""},  // --lang wins
      {"fr-FR", "en-US", "en-US", ""},  // and the variable is not even read
      {"fr-FR", nullptr, "zh-CN",
       "Ignoring COLLOQUO_LANG=fr-FR: it must be zh-CN or en-US; using zh-CN.\n"},
      {"en-us", nullptr, "zh-CN",
       "Ignoring COLLOQUO_LANG=en-us: it must be zh-CN or en-US; using zh-CN.\n"},
      {" en-US", nullptr, "zh-CN",
       "Ignoring COLLOQUO_LANG= en-US: it must be zh-CN or en-US; using zh-CN.\n"},
  };
  const CommandRow* row = findCommand("transcript");
  ASSERT_NE(row, nullptr);
  for (const Case& c : cases) {
    const std::string label = std::string(c.variable ? c.variable : "(unset)") + " / " +
                              (c.lang ? c.lang : "(no --lang)");
    // Each case sets or clears the variable itself, so no case sees the value of the one before.
    if (c.variable) {
      ::setenv("COLLOQUO_LANG", c.variable, 1);
    } else {
      ::unsetenv("COLLOQUO_LANG");
    }
    ParsedArguments args{"transcript", {"x"}, {}, {}};
    if (c.lang) args.values["--lang"] = c.lang;
    ::testing::internal::CaptureStderr();
    // The call has to sit between starting the capture and reading it, or its warning would be
    // missed. The result is copied into a string because choiceValue returns only a view.
    const std::string chosen(choiceValue(*row, "--lang", args));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning) << label;
    EXPECT_EQ(chosen, c.expected) << label;
  }
  // A bad --lang is still an error, whatever the variable says.
  ::setenv("COLLOQUO_LANG", "en-US", 1);
  // The variable holds a good value here, so falling back to it in place of refusing the option
  // would return en-US and show up as a missing exception.
  ParsedArguments bad{"transcript", {"x"}, {{"--lang", "fr-FR"}}, {}};
  EXPECT_THROW(choiceValue(*row, "--lang", bad), CLIError);
  // No other option reads it.
  ParsedArguments engine{"transcript", {"x"}, {}, {}};
  ::setenv("COLLOQUO_LANG", "whisper", 1);
  // "whisper" is an allowed value of --engine, so if that option read the variable, the answer
  // would be "whisper" and not "auto".
  EXPECT_EQ(choiceValue(*row, "--engine", engine), "auto");
  ::unsetenv("COLLOQUO_LANG");
}

// The variable reaches the transcript command: a language without an
// on-device model fails naming the language the variable chose.
TEST(AppCommands, LanguageVariableReachesTheTranscript) {
  testing::TempDir home;
  const std::string movie = home / "talk.m4a";
  std::filesystem::copy_file(testing::sineM4A(1.0), movie);
  const std::string zh =
      "colloquo-cli: Apple on-device recognition is unavailable for zh-CN. Enable/download that "
      "language through macOS, or supply a local Whisper model; this private CLI will not upload "
      "audio. On Linux, add --lang en-US if the speech is English; otherwise put a model into "
      "~/Library/Application Support/Colloquo/models/speech/zh-CN/ or use a Whisper engine "
      "(README: Troubleshooting).\n";
  // No --lang is given, so the language named in the error can only come from the variable or the
  // default.
  testing::ProcessResult r = testing::runCLI({"transcript", movie, "--engine", "apple"},
                                             home.path(), {{"COLLOQUO_LANG", "zh-CN"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, zh);
  r = testing::runCLI({"transcript", movie, "--engine", "apple"}, home.path(),
                      {{"COLLOQUO_LANG", "de-DE"}});
  // The variable is refused, the default zh-CN is used, and the run then fails as before.
  // Comparing the whole text also fixes the order: the warning line first, then the error.
  EXPECT_EQ(r.err, "Ignoring COLLOQUO_LANG=de-DE: it must be zh-CN or en-US; using zh-CN.\n" + zh);
}

// Giving two options of an exclusive group fails with one line, before the
// recording (which does not exist) is looked for.
TEST(AppCommands, ExclusiveOptionsAreRefusedTogether) {
  testing::TempDir home;
  for (const CommandRow& row : commandTable()) {
    for (size_t i = 0; i < row.exclusive.size(); ++i) {
      // Starting at i + 1 tries each pair once: a group of three gives (0,1), (0,2) and (1,2).
      // Rows without a group are skipped by the outer loop.
      for (size_t j = i + 1; j < row.exclusive.size(); ++j) {
        Words words = {std::string(row.name)};
        if (row.recordingArguments == 1) words.push_back("no-such-recording");
        for (std::string_view option : {row.exclusive[i], row.exclusive[j]}) {
          words.emplace_back(option);
          // An option that takes a value gets a filler, so the next option is not read as its
          // value and the refusal is about the pair.
          if (findValueOption(row, option) != nullptr) words.push_back("1");
        }
        testing::ProcessResult r = testing::runCLI(words, home.path());
        EXPECT_EQ(r.status, 1) << words[0] << " " << words.back();
        EXPECT_EQ(r.out, "");
        // Only the start of the message is compared, since the rest depends on the pair; rfind
        // with position 0 is a prefix test.
        EXPECT_EQ(r.err.rfind("colloquo-cli: Use ", 0), 0u) << r.err;
      }
    }
  }
}

// The man page's synopsis and its COMMANDS section name every command and
// every option of the table.
TEST(AppCommands, ManPageNamesEveryCommandAndOption) {
  const std::string man = testing::readFile(COLLOQUO_SOURCE_DIR "/doc/colloquo-cli.1");
  const size_t synopsis = man.find(".SH SYNOPSIS\n");
  const size_t commands = man.find(".SH COMMANDS\n");
  const size_t files = man.find(".SH FILES\n");
  // A missing heading gives npos, the largest size_t, so an absent SYNOPSIS or COMMANDS fails one
  // of these comparisons as a wrong order does.
  ASSERT_LT(synopsis, commands);
  ASSERT_LT(commands, files);
  // Roff writes each "-" of an option as "\-".
  auto roff = [](std::string_view word) {
    std::string text;
    // "--track" becomes "\-\-track". Command names and option values are searched for unescaped,
    // so the page must keep plain hyphens in those.
    for (char c : word) text += c == '-' ? std::string("\\-") : std::string(1, c);
    return text;
  };
  // Searches from the COMMANDS heading on, so the synopsis cannot match, and wants the name alone
  // on its line, so a longer name that begins the same way cannot either.
  auto entryStart = [&](std::string_view name) {
    return man.find(".TP\n.B " + std::string(name) + "\n", commands);
  };
  for (const CommandRow& row : commandTable()) {
    SCOPED_TRACE(row.name);
    const size_t line_start = man.find(".B colloquo-cli " + std::string(row.name) + "\n", synopsis);
    // Also fails when the line is absent, as npos is not below any real position.
    ASSERT_LT(line_start, commands) << "no synopsis line";
    const std::string line = man.substr(line_start, man.find(".br\n", line_start) - line_start);
    const size_t entry = entryStart(row.name);
    ASSERT_LT(entry, files) << "no entry under COMMANDS";
    // The entry ends at the nearest later entry, or at FILES for the last one, so the page may
    // list commands in another order than the table. An absent entry gives npos, which is never
    // below entry_end and so changes nothing.
    size_t entry_end = files;
    for (const CommandRow& other : commandTable()) {
      const size_t other_start = entryStart(other.name);
      if (other_start > entry && other_start < entry_end) entry_end = other_start;
    }
    const std::string text = man.substr(entry, entry_end - entry);
    std::vector<std::string_view> options;
    for (const ValueOption& option : row.valueOptions) options.push_back(option.name);
    options.insert(options.end(), row.flags.begin(), row.flags.end());
    for (std::string_view option : options) {
      EXPECT_NE(line.find(roff(option)), std::string::npos) << option << " in the synopsis";
      // --json is told once for all commands.
      if (option == "--json") continue;
      EXPECT_NE(text.find(roff(option)), std::string::npos) << option << " under COMMANDS";
    }
    // A choice option's entry names its values as the table has them.
    for (const ValueOption& option : row.valueOptions) {
      if (option.allowed.empty()) continue;
      // For --track this is the line .BR \-\-track " mixed|system|mic", with the values in the
      // table's order.
      const std::string shown =
          ".BR " + roff(option.name) + " \" " + join(option.allowed, "|") + "\"\n";
      EXPECT_NE(text.find(shown), std::string::npos) << shown;
    }
  }
}

// The bash completion offers what the table holds; tests/complete_words.sh
// answers the queries in one bash with bash-completion loaded.
class AppCommandsCompletion : public ::testing::Test {
 protected:
  // All queries go to one bash run, one per line, and answer i belongs to query i. Callers must
  // compare the two sizes before they index the answers.
  std::vector<std::string> complete(const std::vector<std::string>& queries) {
    testing::TempDir dir;
    std::string input;
    for (const std::string& query : queries) input += query + "\n";
    testing::writeFile(dir / "queries", input);
    // Both bash options and the temporary HOME keep the startup files and settings of whoever runs
    // the test from changing the answers.
    testing::ProcessResult r = testing::runProcess(
        {"bash", "--norc", "--noprofile", COLLOQUO_SOURCE_DIR "/tests/complete_words.sh",
         COLLOQUO_SOURCE_DIR "/completion/colloquo-cli.bash", dir / "queries"},
        {{"HOME", dir.path()}}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> answers;
    std::istringstream lines(r.out);
    // Empty lines are kept: a query with nothing to offer still takes its place, and the later
    // answers stay in step.
    for (std::string line; std::getline(lines, line);) answers.push_back(line);
    return answers;
  }
};

// Takes a copy, so the table's own order is untouched. The answers are compared as text, so the
// script has to give its words in this same byte order.
std::string sortedJoin(std::vector<std::string_view> words) {
  std::sort(words.begin(), words.end());
  return join(words, "|");
}

// queries and expected grow together, one entry each per push, and are matched by index at the
// end.
TEST_F(AppCommandsCompletion, OffersTheTablesCommandsOptionsAndValues) {
  std::vector<std::string> queries;
  std::vector<std::string> expected;
  std::vector<std::string_view> names = {"help", "--help", "-h", kVersionWord};
  for (const CommandRow& row : commandTable()) names.push_back(row.name);
  // The empty query completes the first word, where the help and version words, which have no row,
  // are offered beside the commands.
  queries.push_back("");
  expected.push_back(sortedJoin(names));

  for (const CommandRow& row : commandTable()) {
    // A query is the words after the program name, separated by "|", and its last word is the one
    // being completed. A command that needs a recording gets "latest" first, as in
    // "export-audio|latest|-".
    const std::string prefix =
        std::string(row.name) + (row.recordingArguments == 1 ? "|latest|" : "|");
    // --help is offered after every command though no row lists it.
    std::vector<std::string_view> options = {"--help"};
    for (const ValueOption& option : row.valueOptions) options.push_back(option.name);
    options.insert(options.end(), row.flags.begin(), row.flags.end());
    queries.push_back(prefix + "-");
    expected.push_back(sortedJoin(options));

    for (const ValueOption& option : row.valueOptions) {
      if (option.allowed.empty()) continue;
      // The trailing "|" leaves an empty word after the option, so its values are asked for:
      // "export-audio|latest|--track|" expects "mic|mixed|system". Free-text options have no fixed
      // answer and are skipped.
      queries.push_back(prefix + std::string(option.name) + "|");
      expected.push_back(sortedJoin(option.allowed));
    }
    // Once one option of an exclusive group is given, the others are not
    // offered.
    for (std::string_view given : row.exclusive) {
      std::vector<std::string_view> rest;
      for (std::string_view option : options) {
        // Drops the whole group, the option already given included.
        if (std::find(row.exclusive.begin(), row.exclusive.end(), option) == row.exclusive.end()) {
          rest.push_back(option);
        }
      }
      const bool takes_value = findValueOption(row, given) != nullptr;
      // An option with a value is followed by "1", so that the final "-" is completed as a new
      // option and not as that value.
      queries.push_back(prefix + std::string(given) + (takes_value ? "|1|-" : "|-"));
      expected.push_back(sortedJoin(rest));
    }
  }
  const std::vector<std::string> answers = complete(queries);
  // Stops the test here, since the loop below would otherwise read past the end of a shorter list
  // of answers.
  ASSERT_EQ(answers.size(), queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(answers[i], expected[i]) << "completing [" << queries[i] << "]";
  }
}

}  // namespace
}  // namespace colloquo
