/*
 * Pins down which speaker names are accepted, the exact wording of each refusal, and how the
 * environment variable differs from the option. parseSpeakerNames throws a CLIError on a bad
 * value; speakerNamesFromEnvironment gives nothing and warns on stderr. The messages are compared
 * whole, so a change of wording in speakers.cc has to be made here too.
 */
#include "transcribe/speakers.h"

#include <string>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "testutil/scoped_env.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::ScopedEnv;

TEST(TranscribeSpeakers, ReadsTheMicrophoneSideFirst) {
  // The last case has a name of exactly 32 characters, the longest allowed; the refusals below
  // include one of 33.
  const struct {
    const char* text;
    SpeakerNames names;
  } kCases[] = {
      {"Me,Dana", {"Me", "Dana"}},
      {"  Ann Lee ,  Dr. Bo  ", {"Ann Lee", "Dr. Bo"}},
      {"我,面试官", {"我", "面试官"}},
      {"面试官 / 对方,我", {"面试官 / 对方", "我"}},  // the own labels swapped
      {"abcdefghijklmnopqrstuvwxyz012345,B", {"abcdefghijklmnopqrstuvwxyz012345", "B"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(parseSpeakerNames(c.text), c.names) << c.text;
  EXPECT_TRUE(SpeakerNames().isDefault());
  EXPECT_EQ(SpeakerNames().mic, "我");
  EXPECT_EQ(SpeakerNames().system, "面试官 / 对方");
}

TEST(TranscribeSpeakers, RefusesNamesItCannotUse) {
  // Shared by three cases, since one name, three names and empty text all fail the same count of
  // comma-separated parts.
  const std::string two =
      "--speakers must be two names separated by a comma, the microphone side's first, such as "
      "\"Me,Dana\".";
  const struct {
    const char* label;
    std::string text;
    std::string message;
  } kCases[] = {
      {"one name", "Me", two},
      {"three names", "Me,Dana,Bo", two},
      {"nothing", "", two},
      {"empty mic name", ",Dana", "--speakers must not hold an empty name."},
      {"blank system name", "Me,  ", "--speakers must not hold an empty name."},
      {"an escaped comma", "Smith\\, Ann,Dana",
       "--speakers must not hold a backslash: a name cannot hold a comma."},
      {"a backslash alone", "Me\\,Dana",
       "--speakers must not hold a backslash: a name cannot hold a comma."},
      {"a line feed", "Me,Da\nna", "--speakers must not hold control characters."},
      {"an escape character", "Me,\x1b[31mDana", "--speakers must not hold control characters."},
      {"a C1 control", "Me,Da\xC2\x85na", "--speakers must not hold control characters."},
      {"not UTF-8", "Me,D\xFFna", "--speakers must be UTF-8 text."},
      {"33 characters", "abcdefghijklmnopqrstuvwxyz0123456,B",
       "--speakers must hold names of at most 32 characters."},
      {"one name for both sides", "Dana, Dana", "--speakers must name the two sides differently."},
  };
  for (const auto& c : kCases) {
    try {
      parseSpeakerNames(c.text);
      // Reached only when nothing was thrown. It records a failure without stopping, so the
      // remaining cases still run.
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const CLIError& e) {
      EXPECT_EQ(e.message(), c.message) << c.label;
    }
  }
}

TEST(TranscribeSpeakers, StandingNamesComeFromTheEnvironment) {
  ScopedEnv env;
  env.set("COLLOQUO_SPEAKERS", "Me,Dana");
  // The parentheses keep the macro from taking the comma inside the braces as the start of another
  // argument.
  EXPECT_EQ(speakerNamesFromEnvironment(), (SpeakerNames{"Me", "Dana"}));
  env.set("COLLOQUO_SPEAKERS", "");
  EXPECT_EQ(speakerNamesFromEnvironment(), std::nullopt);
  env.unset("COLLOQUO_SPEAKERS");
  EXPECT_EQ(speakerNamesFromEnvironment(), std::nullopt);

  // A value that names no two sides is passed over with one line, which does
  // not echo it.
  env.set("COLLOQUO_SPEAKERS", "Me,\x1b]0;x\x07" "Dana");
  ::testing::internal::CaptureStderr();
  // The literal above is split after \x07 because a hex escape takes in every hex digit that
  // follows, and the "Da" of "Dana" would be two more.
  EXPECT_EQ(speakerNamesFromEnvironment(), std::nullopt);
  // Comparing all of the captured output shows both that there is a single line and that the
  // value's escape sequence is not in it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Ignoring COLLOQUO_SPEAKERS: it must not hold control characters; using the "
            "transcript's own labels.\n");
}

}  // namespace
}  // namespace colloquo
