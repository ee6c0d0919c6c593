/*
 * Pins the exact text of the Markdown transcript and checks that reading it back yields the same
 * facts. Expected documents are built from a local header helper and literal segment lines, then
 * compared whole with what the renderer returns, so a changed space or newline fails. The later
 * tests feed such documents to the header reader, the segment reader and the renamer, which learn
 * the side names from the document's own header. The last test checks the sort by seconds
 * separately.
 */
#include "transcribe/markdown.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace colloquo {
namespace {

// These two must equal the labels of a default SpeakerNames: headers built below carry no "-
// Speakers: " line, so the readers fall back on those labels to recognise a line's speaker.
const std::string kSystem = "面试官 / 对方";
const std::string kMe = "我";

// The header of a document that uses the own labels with the microphone on the second track. The
// source goes in as given, so a caller passes a name with controls already escaped.
std::string header(const std::string& source, const std::string& duration, bool dual,
                   const std::string& engine = "apple", const std::string& language = "zh-CN") {
  return "# Meeting Transcript\n- Source: " + source + "\n- Duration: " + duration +
         "\n- Audio Mode: " +
         (dual ? "Dual-Track (Track 1 = System/Interviewer, Track 2 = Mic/Me)"
               : "Single-Track (speaker identity is not inferred)") +
         "\n- Engine: " + engine + "\n- Language: " + language + "\n\n";
}

struct MarkdownCase {
  const char* label;
  std::string source;
  double duration;
  bool dual;
  std::vector<Segment> segments;
  std::string expected;
};

// The placeholder depends on the list passed in: an empty list gives it, while a list holding only
// empty texts gives the header alone. Clocks drop the fraction and gain an hour field from 3600
// seconds, so 59.9 stamps 00:59 and 3600.4 stamps 01:00:00. In texts, newline, tab, carriage
// return and U+0085 each become one space, while escape and bell vanish.
TEST(TranscribeMarkdown, RendersTheDocumentByteForByte) {
  // Serves both as a duration, shown as 00:00, and as a segment time. NaN compares false with
  // every number, so sorting needs an explicit place for it: here it comes before 0.
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::vector<MarkdownCase> cases = {
      {"no segments", "call.mov", 61, false, {},
       header("call.mov", "01:01", false) + "_No speech recognized._\n"},
      {"only empty texts", "call.mov", 5, true,
       {{1, "", kSystem}, {2, "", std::nullopt}},
       header("call.mov", "00:05", true)},
      {"clock rules", "long.mov", 3600.4, false,
       {{3600.4, "late", std::nullopt}, {59.9, "early", std::nullopt}},
       header("long.mov", "01:00:00", false) + "[00:59] early\n[01:00:00] late\n"},
      {"duration below a minute and not finite", "x.m4a", kNaN, false,
       {{0, "a", std::nullopt}},
       header("x.m4a", "00:00", false) + "[00:00] a\n"},
      {"equal times keep collection order", "two.mov", 10, true,
       {{4, "system says", kSystem}, {4, "I say", kMe}, {1, "first", kMe}},
       header("two.mov", "00:10", true) + "[00:01] **我**: first\n[00:04] **" + kSystem +
           "**: system says\n[00:04] **我**: I say\n"},
      // Each stays one line: the name shown escaped, the text without controls.
      {"controls in texts and names", "a\nb\x1B]0;t\x07.mov", 3, false,
       {{1, "one\ntwo\n", std::nullopt},
        {2, "tab\tand\rcr\xC2\x85nel \x1B[2Jesc\x07", std::nullopt}},
       header("a\\nb\\x1B]0;t\\x07.mov", "00:03", false) +
           "[00:01] one two \n[00:02] tab and cr nel [2Jesc\n"},
      {"negative seconds sort first and stamp 00:00", "n.mov", 2, false,
       {{0, "zero", std::nullopt}, {-3, "negative", std::nullopt}},
       header("n.mov", "00:02", false) + "[00:00] negative\n[00:00] zero\n"},
      {"not-a-number seconds count as the earliest", "q.mov", 2, false,
       {{1, "one", std::nullopt}, {kNaN, "unknown", std::nullopt}, {0, "zero", std::nullopt}},
       header("q.mov", "00:02", false) + "[00:00] unknown\n[00:00] zero\n[00:01] one\n"},
      {"no escaping, no trimming, no merging", "m.mov", 9, true,
       {{1, " *bold* [x] ", kSystem}, {1, " *bold* [x] ", kSystem}},
       header("m.mov", "00:09", true) + "[00:01] **" + kSystem + "**:  *bold* [x] \n[00:01] **" +
           kSystem + "**:  *bold* [x] \n"},
      {"empty text among others writes nothing", "e.mov", 9, false,
       {{1, "a", std::nullopt}, {2, "", std::nullopt}, {3, "c", std::nullopt}},
       header("e.mov", "00:09", false) + "[00:01] a\n[00:03] c\n"},
  };
  for (const MarkdownCase& c : cases) {
    // The sides argument is left out, so even the dual-track cases run with the own labels and the
    // default microphone track.
    EXPECT_EQ(renderTranscriptMarkdown(c.source, c.duration, c.dual, "apple", "zh-CN", c.segments),
              c.expected)
        << c.label;
  }
}

TEST(TranscribeMarkdown, HeaderNamesEngineAndLanguage) {
  // Hours do not wrap at a day: 100000 s is 27 h (97200 s) plus 46 min (2760 s) plus 40 s, so
  // 27:46:40.
  EXPECT_EQ(renderTranscriptMarkdown("r.vpk", 100000, false, "whisper-cli", "en-US", {}),
            header("r.vpk", "27:46:40", false, "whisper-cli", "en-US") +
                "_No speech recognized._\n");
}

// A dual-track transcript whose sides are named, and the microphone was the
// first track.
TEST(TranscribeMarkdown, NamedSidesAndTheMicrophoneTrackAreInTheHeader) {
  const std::vector<Segment> segments = {{1, "hello", "Dana"}, {2, "hi", "Me"}};
  // The sides list the microphone's name first, and the track index counts from 0 while the header
  // counts from 1, so index 0 appears as "Track 1 = Mic/Me".
  const std::string named = renderTranscriptMarkdown(
      "call.mov", 9, true, "apple", "en-US", segments, TranscriptSides{{"Me", "Dana"}, 0});
  EXPECT_EQ(named,
            "# Meeting Transcript\n- Source: call.mov\n- Duration: 00:09\n"
            "- Audio Mode: Dual-Track (Track 1 = Mic/Me, Track 2 = System/Interviewer)\n"
            "- Speakers: Me (mic), Dana (system)\n"
            "- Engine: apple\n- Language: en-US\n\n"
            "[00:01] **Dana**: hello\n[00:02] **Me**: hi\n");

  const TranscriptHeader facts = readTranscriptHeader(named);
  EXPECT_EQ(facts.engine, "apple");
  EXPECT_EQ(facts.language, "en-US");
  EXPECT_EQ(facts.micTrack, 0u);
  EXPECT_TRUE(facts.dualTrack);
  EXPECT_EQ(facts.names, (SpeakerNames{"Me", "Dana"}));
  const std::vector<Segment> read = readTranscriptSegments(named);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].speaker, "Dana");
  EXPECT_EQ(read[0].text, "hello");
  EXPECT_EQ(read[1].speaker, "Me");

  // The own labels add no line: the document is as it always was.
  EXPECT_EQ(renderTranscriptMarkdown("call.mov", 9, true, "apple", "zh-CN",
                                     {{1, "x", kSystem}}, TranscriptSides{}),
            header("call.mov", "00:09", true) + "[00:01] **" + kSystem + "**: x\n");
  const TranscriptHeader own = readTranscriptHeader(header("call.mov", "00:09", true));
  // Index 1 comes from "Track 2 = Mic/Me" in the header.
  EXPECT_EQ(own.micTrack, 1u);
  EXPECT_TRUE(own.names.isDefault());
  // A single-track transcript has no sides to name.
  EXPECT_EQ(renderTranscriptMarkdown("one.m4a", 9, false, "apple", "zh-CN",
                                     {{1, "x", std::nullopt}}, TranscriptSides{{"Me", "Dana"}}),
            header("one.m4a", "00:09", false) + "[00:01] x\n");
  // Absent rather than the default index, so a caller can tell a single-track document from one
  // that states its track.
  EXPECT_EQ(readTranscriptHeader(header("one.m4a", "00:09", false)).micTrack, std::nullopt);
}

TEST(TranscribeMarkdown, RenamingKeepsEveryOtherByte) {
  // The first text itself begins with a bold "Me", which becomes a side's name after the renaming
  // yet must stay text. The last line has no newline, and none may be added.
  const std::string own = header("call.mov", "00:09", true) + "[00:01] **" + kSystem +
                          "**: **Me**: quoted\n[00:02] **我**: hi\nA note someone added\n"
                          "[00:03] no speaker";
  const std::string named = renameSpeakers(own, {"Me", "Dana"});
  EXPECT_EQ(named,
            "# Meeting Transcript\n- Source: call.mov\n- Duration: 00:09\n"
            "- Audio Mode: Dual-Track (Track 1 = System/Interviewer, Track 2 = Mic/Me)\n"
            "- Speakers: Me (mic), Dana (system)\n"
            "- Engine: apple\n- Language: zh-CN\n\n"
            "[00:01] **Dana**: **Me**: quoted\n[00:02] **Me**: hi\nA note someone added\n"
            "[00:03] no speaker");
  // Swapped, then back to the own labels: byte for byte the first document.
  const std::string swapped = renameSpeakers(named, {"Dana", "Me"});
  // Both sides must change in one step: turning "Me" into "Dana" and then "Dana" into "Me" would
  // leave both lines with the same name.
  EXPECT_NE(swapped.find("[00:01] **Me**: **Me**: quoted\n[00:02] **Dana**: hi\n"),
            std::string::npos);
  // Returning to the own labels also has to remove the "- Speakers: " line, or the bytes would
  // differ.
  EXPECT_EQ(renameSpeakers(swapped, SpeakerNames()), own);
  EXPECT_EQ(renameSpeakers(named, {"Me", "Dana"}), named);

  // Names that begin alike are still told apart.
  const std::string alike = renameSpeakers(own, {"Ann", "Ann Lee"});
  const std::vector<Segment> read = readTranscriptSegments(alike);
  // The added note is passed over, while the line without a speaker still counts, giving three.
  // Stops here on a mismatch because the elements are indexed next.
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].speaker, "Ann Lee");
  EXPECT_EQ(read[1].speaker, "Ann");
  EXPECT_EQ(read[2].speaker, std::nullopt);

  // Nothing to rename in a transcript without speakers.
  const std::string single = header("one.m4a", "00:09", false) + "[00:01] x\n";
  EXPECT_EQ(renameSpeakers(single, {"Me", "Dana"}), single);
}

TEST(TranscribeMarkdown, OrderSegmentsIsStableBySeconds) {
  std::vector<Segment> collected;
  // Many equal keys, so an unstable sort would show.
  for (int i = 0; i < 40; ++i) collected.push_back({static_cast<double>(i % 3), std::to_string(i), std::nullopt});
  std::vector<Segment> ordered = orderSegments(collected);
  ASSERT_EQ(ordered.size(), collected.size());
  std::vector<std::string> texts;
  // Each text is the segment's position when collected, so "0:3" means second 0, collected fourth.
  for (const Segment& s : ordered) texts.push_back(std::to_string(static_cast<int>(s.seconds)) + ":" + s.text);
  std::vector<std::string> expected;
  // Within each second the positions must rise: 0:0, 0:3 up to 0:39, then 1:1, 1:4 and so on, 14 +
  // 13 + 13 entries in all.
  for (int key = 0; key < 3; ++key)
    for (int i = 0; i < 40; ++i)
      if (i % 3 == key) expected.push_back(std::to_string(key) + ":" + std::to_string(i));
  EXPECT_EQ(texts, expected);
}

}  // namespace
}  // namespace colloquo
