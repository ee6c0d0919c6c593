/*
 * Runs made-up transcripts through the subtitle renderer and compares the whole text, then has
 * FFmpeg read the results back. Tests without a fixture call renderSubtitles directly, first with
 * segments that lack ends, then with the shared kTimedTalk, whose expected cue times appear both
 * as text and as a table of milliseconds. Tests on the fixture run the command line program in a
 * temporary home, where a recording and its cached transcript are already in place, and look at
 * its output, its messages and the files it leaves. A change to kTimedTalk or to the fixture's
 * segments therefore has to be followed through several tests.
 */
#include "transcribe/subtitles.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "library/json.h"
#include "testutil/test_util.h"
#include "transcribe/markdown.h"
#include "transcribe/text_lines.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;
using testing::writeFile;

// These two must stay above kTimedTalk: globals in one source file are initialized from top to
// bottom, and that table copies both strings.
const std::string kSystem(kSystemSpeakerLabel);
// The side that the comments below call the mic. Many expected texts spell this label out as 我
// instead of using the constant, so a new label means editing those texts too, while the system
// label is inserted from kSystem nearly everywhere.
const std::string kMe(kOtherSpeakerLabel);

// No segment here has an end, so each cue runs towards the next later start on its own side, and
// cues of different sides may overlap: "hi" at 2 to 3 s lies inside "hello" at 0 to 7 s. The blank
// segment at 11.5 s must not count as a next start, or the system cue from 10 s would stop there
// instead of at 12 s.
TEST(TranscribeSubtitles, CuesRunToTheSameSidesNextStartWithinBounds) {
  const std::vector<Segment> segments = {
      {0, "hello", kSystem},         // next system start 10: capped at 7 s
      {2, "hi", kMe},                // next mic start 2.5: stretched to 1 s
      {2.5, "right", kMe},           // next mic start 6
      {6, "so", kMe},                // next mic start 6: same start, not later: 7 s
      {6, "then", kMe},              // no later mic segment: 7 s, cut at the end
      {10, "a & <b> --> c", kSystem},
      {11.5, " \t ", kSystem},       // only white space: no cue, and no end
      {12, "gone", kSystem},         // starts at the end: no cue
  };
  EXPECT_EQ(renderSubtitles(segments, 12, TranscriptFormat::vtt),
            "WEBVTT\n"
            "\n00:00:00.000 --> 00:00:07.000\n<v " + kSystem + ">hello</v>\n"
            "\n00:00:02.000 --> 00:00:03.000\n<v 我>hi</v>\n"
            "\n00:00:02.500 --> 00:00:06.000\n<v 我>right</v>\n"
            "\n00:00:06.000 --> 00:00:12.000\n<v 我>so</v>\n"
            "\n00:00:06.000 --> 00:00:12.000\n<v 我>then</v>\n"
            "\n00:00:10.000 --> 00:00:12.000\n<v " + kSystem +
            ">a &amp; &lt;b&gt; --&gt; c</v>\n");
  // Cue numbers count the cues written, not the segments: eight segments give the numbers 1 to 6,
  // with no gap for the blank one or for the one that starts at the end.
  EXPECT_EQ(renderSubtitles(segments, 12, TranscriptFormat::srt),
            "1\n00:00:00,000 --> 00:00:07,000\n" + kSystem + ": hello\n"
            "\n2\n00:00:02,000 --> 00:00:03,000\n我: hi\n"
            "\n3\n00:00:02,500 --> 00:00:06,000\n我: right\n"
            "\n4\n00:00:06,000 --> 00:00:12,000\n我: so\n"
            "\n5\n00:00:06,000 --> 00:00:12,000\n我: then\n"
            "\n6\n00:00:10,000 --> 00:00:12,000\n" + kSystem +
            ": a & ＜b＞ -> c\n");
}

TEST(TranscribeSubtitles, EdgeCasesOfTimesAndText) {
  // The recording's end wins over the one second minimum: a duration of 1.0016 s leaves "a" a cue
  // of a single millisecond, 1.000 to 1.001. Hours are not held to two digits: 360000 s is 100
  // hours. U+0085 is two bytes in UTF-8 but gives one space, so with the vertical tab before it
  // "two" and "three" end up two spaces apart. In the ordering case, a segment without a speaker
  // is a side of its own, so "later" at 5 s does not end the cues from 1 s, which run their 7 s to
  // 8.
  const struct {
    const char* label;
    std::vector<Segment> segments;
    double duration;
    std::string vtt;
  } kCases[] = {
      {"no speaker: one side", {{1, "a", std::nullopt}, {3, "b", std::nullopt}}, 60,
       "WEBVTT\n\n00:00:01.000 --> 00:00:03.000\na\n\n00:00:03.000 --> 00:00:10.000\nb\n"},
      {"an end inside a millisecond is rounded down", {{1, "a", std::nullopt}}, 1.0016,
       "WEBVTT\n\n00:00:01.000 --> 00:00:01.001\na\n"},
      {"hours grow", {{360000, "late", std::nullopt}}, 360003.5,
       "WEBVTT\n\n100:00:00.000 --> 100:00:03.500\nlate\n"},
      {"control characters become spaces, no blank line",
       {{0, "one\r\rtwo\x0b\xC2\x85three", std::nullopt}}, 5,
       "WEBVTT\n\n00:00:00.000 --> 00:00:05.000\none  two  three\n"},
      {"order by start, equal starts keep their order",
       {{5, "later", std::nullopt}, {1, "first", kMe}, {1, "second", kSystem}}, 9,
       "WEBVTT\n\n00:00:01.000 --> 00:00:08.000\n<v 我>first</v>\n"
       "\n00:00:01.000 --> 00:00:08.000\n<v " + kSystem + ">second</v>\n"
       "\n00:00:05.000 --> 00:00:09.000\nlater\n"},
      {"nothing to show", {}, 5, "WEBVTT\n"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(renderSubtitles(c.segments, c.duration, TranscriptFormat::vtt), c.vtt) << c.label;
  }
  // With no cues WebVTT still has its header line, while SubRip has no header and so gives an
  // empty string.
  EXPECT_EQ(renderSubtitles({}, 5, TranscriptFormat::srt), "");
}

// A talk whose segments know where their speech ends: a long question, a
// short answer, an answer the other side talks into, a quick exchange, a
// drawn-out sound and last words past the recording's end.
const std::vector<Segment> kTimedTalk = {
    {0.5, "Thanks for joining us today. Could you start by telling us about the project you "
          "led last year?", kSystem, 6.5},
    {7.0, "Sure.", kMe, 7.3},
    {8.0, "It was a search tool for recorded interviews, built by four of us over a summer.", kMe,
     13.0},
    {10.0, "The one you showed in the demo?", kSystem, 11.2},
    {14.0, "Yes.", kSystem, 14.3},
    {14.6, "Exactly that one.", kMe, 15.4},
    {20.0, "Mm", kMe, 35.0},
    {58.5, "Bye", kSystem, 60.8},
};

// Walks one conversation through the rules for segments with ends. Both formats are expected to
// break the text at the same words and to use the same times, so a change in line breaking or time
// sharing shows up in both halves.
TEST(TranscribeSubtitles, CuesReadWellWhereSegmentsKnowTheirEnds) {
  const std::string system = "<v " + kSystem + ">";
  // The answer from 8 to 13 s shows how time is shared. Its three pieces have 24, 26 and 28
  // characters, 78 in all, so the first ends at 8 + 5 * 24/78 = 9.538 s and the second at 8 + 5 *
  // 50/78 = 11.205 s. The question spoken from 10 s is shown from 9.538 s, because it takes on the
  // times of the cue it shares. "Bye" would last until 60.8 s but is cut at the duration, 60 s.
  EXPECT_EQ(renderSubtitles(kTimedTalk, 60, TranscriptFormat::vtt),
            "WEBVTT\n"
            // Three lines' worth shared evenly by two cues, by time and by line.
            "\n00:00:00.500 --> 00:00:03.500\n" + system + "Thanks for joining us\n"
            "today. Could you start by</v>\n"
            "\n00:00:03.500 --> 00:00:06.500\n" + system + "telling us about the\n"
            "project you led last year?</v>\n"
            // Spoken in 0.3 s, shown for a second.
            "\n00:00:07.000 --> 00:00:08.000\n<v 我>Sure.</v>\n"
            // The other side speaks into the answer: one line each, and the
            // line spoken with the question shares its cue.
            "\n00:00:08.000 --> 00:00:09.538\n<v 我>It was a search tool for</v>\n"
            "\n00:00:09.538 --> 00:00:11.205\n<v 我>- recorded interviews, built</v>\n" +
                system + "- The one you showed in the demo?</v>\n"
            "\n00:00:11.205 --> 00:00:13.000\n<v 我>by four of us over a summer.</v>\n"
            // A quick exchange: the answer follows within a second.
            "\n00:00:14.000 --> 00:00:15.400\n" + system +
                "- Yes.</v>\n<v 我>- Exactly that one.</v>\n"
            // 15 s of sound: 7 s on screen.
            "\n00:00:20.000 --> 00:00:27.000\n<v 我>Mm</v>\n"
            "\n00:00:58.500 --> 00:01:00.000\n" + system + "Bye</v>\n");
  // SubRip's speaker prefix counts in the line and starts each dialogue line.
  EXPECT_EQ(renderSubtitles(kTimedTalk, 60, TranscriptFormat::srt),
            "1\n00:00:00,500 --> 00:00:03,500\n" + kSystem + ": Thanks for joining us\n"
            "today. Could you start by\n"
            "\n2\n00:00:03,500 --> 00:00:06,500\n" + kSystem + ": telling us about the\n"
            "project you led last year?\n"
            "\n3\n00:00:07,000 --> 00:00:08,000\n我: Sure.\n"
            "\n4\n00:00:08,000 --> 00:00:09,538\n我: It was a search tool for\n"
            "\n5\n00:00:09,538 --> 00:00:11,205\n我: recorded interviews, built\n" + kSystem +
                ": The one you showed in the demo?\n"
            "\n6\n00:00:11,205 --> 00:00:13,000\n我: by four of us over a summer.\n"
            "\n7\n00:00:14,000 --> 00:00:15,400\n" + kSystem + ": Yes.\n我: Exactly that one.\n"
            "\n8\n00:00:20,000 --> 00:00:27,000\n我: Mm\n"
            "\n9\n00:00:58,500 --> 00:01:00,000\n" + kSystem + ": Bye\n");
}

// The duration passed below is 100 s, well past the last segment, so no end in this table comes
// from the recording's end.
TEST(TranscribeSubtitles, TimedCuesInHarderCases) {
  const struct {
    const char* label;
    std::vector<Segment> segments;
    std::string srt;
  } kCases[] = {
      {"one side twice at once, then again: a cue ends when the next begins",
       {{1, "first", std::nullopt, 1.2}, {1, "second at the same time", std::nullopt, 1.5},
        {1.3, "third", std::nullopt, 4}},
       "1\n00:00:01,000 --> 00:00:01,300\nfirst\nsecond at the same time\n"
       "\n2\n00:00:01,300 --> 00:00:04,000\nthird\n"},
      {"20 s of words: cues of at most 7 s",
       {{0, "Once upon a time there was a very long story that went on and on for a long while "
            "and never really got to any point at all, which is how some answers go.", kMe, 20}},
       "1\n00:00:00,000 --> 00:00:06,486\n我: Once upon a time there\n"
       "was a very long story that\n"
       "\n2\n00:00:06,486 --> 00:00:13,378\n我: went on and on for a long\n"
       "while and never really got\n"
       "\n3\n00:00:13,378 --> 00:00:20,000\n我: to any point at all, which\n"
       "is how some answers go.\n"},
      {"a word longer than a line",
       {{0, "https://example.com/a/very/long/path/that/never/breaks/anywhere/at/all ok",
         std::nullopt, 4}},
       "1\n00:00:00,000 --> 00:00:04,000\nhttps://example.com/a/very/long/path/\n"
       "that/never/breaks/anywhere/at/all ok\n"},
      {"Chinese breaks between characters",
       {{0, "我们今天讨论一下这个项目的进展情况，以及下一步的计划。首先请你介绍一下你在这个项目里"
            "负责的部分，还有遇到的主要困难是什么。", kSystem, 9}},
       "1\n00:00:00,000 --> 00:00:04,426\n" + kSystem +
           ": 我们今天讨论一下这个项目的进展情况，以及下一步的计划。首先请\n"
           "\n2\n00:00:04,426 --> 00:00:09,000\n" + kSystem +
           ": 你介绍一下你在这个项目里负责的部分，还有遇到的主要困难是什么。\n"},
      {"a short line and the next within a second share a cue",
       {{5, "late", kMe, 5.5}, {5.2, "soon after", kMe, 6}},
       "1\n00:00:05,000 --> 00:00:06,000\n我: late\nsoon after\n"},
      {"an end before the start counts as the start",
       {{2, "back", std::nullopt, 1}}, "1\n00:00:02,000 --> 00:00:03,000\nback\n"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(renderSubtitles(c.segments, 100, TranscriptFormat::srt), c.srt) << c.label;
  }
}

// The cues are laid out for the whole talk first and cut afterwards, so line breaks and shared
// times do not depend on the part. From 9 s, the cue of 8 to 9.538 s keeps its full text and
// becomes 0 to 0.538 s. The exchange at 14 to 15.4 s is cut at 14.5 s and becomes 5 to 5.5 s, and
// the one second minimum is not applied again after the cut.
TEST(TranscribeSubtitles, APartsCuesAreCutAtItsEndsAndTimedFromItsStart) {
  EXPECT_EQ(renderSubtitles(kTimedTalk, 60, TranscriptFormat::vtt, SubtitlePart{9, 14.5}),
            "WEBVTT\n"
            "\n00:00:00.000 --> 00:00:00.538\n<v 我>It was a search tool for</v>\n"
            "\n00:00:00.538 --> 00:00:02.205\n<v 我>- recorded interviews, built</v>\n<v " +
                kSystem + ">- The one you showed in the demo?</v>\n"
            "\n00:00:02.205 --> 00:00:04.000\n<v 我>by four of us over a summer.</v>\n"
            "\n00:00:05.000 --> 00:00:05.500\n<v " + kSystem +
                ">- Yes.</v>\n<v 我>- Exactly that one.</v>\n");
  // "Mm" is spoken until 35 s, inside this part, but its cue leaves the screen at 27 s. What
  // counts is the cue, not the segment, so nothing remains.
  EXPECT_EQ(renderSubtitles(kTimedTalk, 60, TranscriptFormat::srt, SubtitlePart{30, 50}), "");
  // Whole-second cues are cut the same way.
  EXPECT_EQ(renderSubtitles({{1, "a", std::nullopt}, {3, "b", std::nullopt}}, 60,
                            TranscriptFormat::srt, SubtitlePart{2.5, 4}),
            "1\n00:00:00,000 --> 00:00:00,500\na\n\n2\n00:00:00,500 --> 00:00:01,500\nb\n");
}

// One cue as FFmpeg reads it back.
struct ReadCue {
  int64_t start = 0;  // milliseconds
  int64_t end = 0;
  // The cue's text only: the number, the timing line and the carriage returns at line ends are
  // left out.
  std::vector<std::string> lines;
};

// The cues of a subtitle file as FFmpeg's own demuxer and decoder read them,
// written out again as SubRip (which has no markup left but the text).
std::vector<ReadCue> readBackWithFFmpeg(const std::string& path) {
  ProcessResult r = testing::runProcess(
      {"ffmpeg", "-nostdin", "-v", "warning", "-i", path, "-f", "srt", "-"});
  // This has to be EXPECT: googletest's ASSERT macros return without a value, which does not
  // compile in a function that returns the cues.
  EXPECT_EQ(r.status, 0) << r.err;
  // At log level "warning" FFmpeg prints nothing for input it reads without complaint, so any text
  // here is a failure even if the exit status is 0.
  EXPECT_EQ(r.err, "");
  std::vector<ReadCue> cues;
  std::istringstream in(r.out);
  std::string line;
  // Reads a fixed-width "HH:MM:SS,mmm" by position: hours at 0, minutes at 3, seconds at 6,
  // milliseconds at 9. "00:00:09,538" gives 9 * 1000 + 538 = 9538. Hours of three digits would
  // shift the positions, so this suits only recordings shorter than 100 hours.
  auto ms = [](const std::string& t) {
    return ((std::stoll(t.substr(0, 2)) * 60 + std::stoll(t.substr(3, 2))) * 60 +
            std::stoll(t.substr(6, 2))) * 1000 + std::stoll(t.substr(9, 3));
  };
  while (std::getline(in, line)) {
    // Skips number lines and anything else between cues. Text lines do not reach this test, since
    // the loop below consumes them up to the blank line, so an arrow inside a cue's text cannot be
    // taken for a timing line.
    if (line.find(" --> ") == std::string::npos) continue;
    ReadCue cue;
    cue.start = ms(line.substr(0, 12));
    // The start time takes 12 characters and " --> " takes 5, so the end time begins at 17. The
    // fixed length also leaves off whatever follows the time.
    cue.end = ms(line.substr(17, 12));
    // FFmpeg ends a cue's inner lines with a carriage return too.
    while (std::getline(in, line) && !line.empty()) {
      if (line.back() == '\r') line.pop_back();
      cue.lines.push_back(line);
    }
    cues.push_back(cue);
  }
  return cues;
}

// What a reader sees: no cue over another, each on screen 1 to 7 s, at most
// two lines of at most 42 characters; and the exact times.
TEST(TranscribeSubtitles, FFmpegReadsTimedCuesBackWithTheirExactTimes) {
  // The cues of kTimedTalk in milliseconds, the same times as in the expected texts above. One
  // table serves both formats.
  const std::vector<std::pair<int64_t, int64_t>> kTimes = {
      {500, 3500},    {3500, 6500},   {7000, 8000},   {8000, 9538},   {9538, 11205},
      {11205, 13000}, {14000, 15400}, {20000, 27000}, {58500, 60000}};
  TempDir dir;
  for (TranscriptFormat format : {TranscriptFormat::vtt, TranscriptFormat::srt}) {
    const std::string path = dir / ("talk." + std::string(formatExtension(format)));
    writeFile(path, renderSubtitles(kTimedTalk, 60, format));
    SCOPED_TRACE(path);
    const std::vector<ReadCue> cues = readBackWithFFmpeg(path);
    // An ASSERT, because the loop indexes kTimes by cue and the check after it reads cues[4]: with
    // another number of cues, either could run past the end of its vector.
    ASSERT_EQ(cues.size(), kTimes.size());
    for (size_t i = 0; i < cues.size(); ++i) {
      EXPECT_EQ(cues[i].start, kTimes[i].first) << i;
      EXPECT_EQ(cues[i].end, kTimes[i].second) << i;
      EXPECT_GE(cues[i].end - cues[i].start, 1000) << i;
      EXPECT_LE(cues[i].end - cues[i].start, 7000) << i;
      // Touching is allowed: where one cue follows straight on another, as at 3500, the end equals
      // the next start.
      if (i + 1 < cues.size()) {
        EXPECT_LE(cues[i].end, cues[i + 1].start) << i;
      }
      EXPECT_GE(cues[i].lines.size(), 1u) << i;
      EXPECT_LE(cues[i].lines.size(), 2u) << i;
      for (const std::string& line : cues[i].lines) {
        // Counts the line as the reader sees it, with the SubRip speaker prefix or the dialogue
        // dash included.
        EXPECT_LE(characterCount(line), 42u) << line;
      }
    }
    // Both sides at once: one line each, told apart.
    const std::vector<std::string> both =
        format == TranscriptFormat::vtt
            ? std::vector<std::string>{"- recorded interviews, built",
                                       "- The one you showed in the demo?"}
            : std::vector<std::string>{"我: recorded interviews, built",
                                       kSystem + ": The one you showed in the demo?"};
    // Index 4 is the cue from 9538 to 11205 ms. FFmpeg's SubRip output no longer has the WebVTT
    // voice tags, so there the dashes are all that separates the sides, while a SubRip prefix is
    // plain text and comes back unchanged.
    EXPECT_EQ(cues[4].lines, both);
  }
}

// A 12-second movie with a video track and two audio tracks.
std::string twelveSecondMovie() {
  // The picture is a test pattern and the two audio tracks are tones of 440 and 880 Hz. The length
  // matters to the tests below: the last cue is cut at 12 s, and range options are checked against
  // it. The H.264 video is copied into the MP4 as it is, which is why that test expects "h264".
  return testing::mediaFixture(
      "subtitles-12s.mov",
      {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=12", "-f", "lavfi", "-i",
       "sine=frequency=440:duration=12", "-f", "lavfi", "-i", "sine=frequency=880:duration=12",
       "-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v", "libx264", "-pix_fmt", "yuv420p",
       "-c:a", "aac"});
}

// The library of one recording whose transcript is already in the cache, as
// the transcript command wrote it.
class TranscribeSubtitlesCommand : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object with its own home, so a test may rename speakers
  // or replace cached files without affecting the next one.
  void SetUp() override {
    movie_ = home_ / "Movies/Colloquo/talk.mov";
    fs::create_directories(fs::path(movie_).parent_path());
    fs::copy_file(twelveSecondMovie(), movie_);
    // Also creates the data folder itself, which has to exist before recordings.json is written
    // into it.
    fs::create_directories(data() + "/transcripts");
    writeFile(data() + "/recordings.json",
              Json::array({{{"id", "talk"}, {"filePath", movie_}}}).dump());
    // The segments have no ends and no times file lies beside the transcript, so cues fall back to
    // the next start on the same side unless a test writes talk.times. Some texts are an arrow or
    // a whole timing line, to show that they come through as text and do not break the cue
    // structure. The two without a speaker form a third side.
    writeFile(data() + "/transcripts/talk.md",
              renderTranscriptMarkdown(
                  "talk.mov", 12, true, "apple", "en-US",
                  {{0, "Welcome & <hello> everyone --> today", kSystem},
                   {1, "thanks", kMe},
                   {4, "-->", std::nullopt},
                   {6, "00:00:09,000 --> 00:00:10,000", std::nullopt},
                   {11, "last words", kSystem}}));
  }

  std::string data() const { return home_ / "Library/Application Support/Colloquo"; }
  // Passes the temporary folder as the home, so the program finds the library that SetUp laid out
  // there.
  ProcessResult run(const std::vector<std::string>& words) {
    return testing::runCLI(words, home_.path());
  }

  TempDir home_;
  std::string movie_;
};

// FFmpeg reads both formats back as subtitle streams, every cue, without a
// word of warning, and the WebVTT goes into an MP4 with the recording's video.
TEST_F(TranscribeSubtitlesCommand, FFmpegReadsTheFilesBack) {
  for (const std::string format : {"vtt", "srt"}) {
    SCOPED_TRACE(format);
    const std::string out = home_ / ("talk." + format);
    ProcessResult r = run({"transcript", "talk", "--format", format, "--out", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // With --out the subtitles go to the file, and standard output holds just its path and a
    // newline.
    EXPECT_EQ(r.out, out + "\n");
    EXPECT_EQ(r.err, "");
    // Only the owner may read or write the file.
    EXPECT_EQ(testing::fileMode(out), 0600);

    // Encoding to another subtitle format and discarding the result makes FFmpeg decode every cue,
    // where reading packets alone would not look into the text.
    ProcessResult decode = testing::runProcess(
        {"ffmpeg", "-nostdin", "-v", "warning", "-i", out, "-c:s", "ass", "-f", "null", "-"});
    EXPECT_EQ(decode.status, 0) << decode.err;
    EXPECT_EQ(decode.err, "");
    ProcessResult packets = testing::runProcess(
        {"ffprobe", "-v", "warning", "-select_streams", "s", "-show_entries",
         "packet=pts_time,duration_time", "-of", "csv=p=0", out});
    EXPECT_EQ(packets.err, "");
    // Start and length of each cue. The first two run the full 7 s, since "last words" at 11 s is
    // the next system start and "thanks" has no later one. "-->" ends after 2 s at the next start
    // on its side, and the cue from 6 s gets 6 s instead of 7 because the recording ends at 12 s.
    EXPECT_EQ(packets.out,
              "0.000000,7.000000\n1.000000,7.000000\n4.000000,2.000000\n6.000000,6.000000\n"
              "11.000000,1.000000\n");
  }

  const std::string muxed = home_ / "with-subtitles.mp4";
  // Uses the talk.vtt that the loop above left behind. Only the video and the subtitles are
  // mapped, so the result has two streams and no audio.
  ProcessResult mux = testing::runProcess(
      {"ffmpeg", "-nostdin", "-v", "warning", "-i", movie_, "-i", home_ / "talk.vtt", "-map",
       "0:v", "-map", "1:s", "-c:v", "copy", "-c:s", "mov_text", muxed});
  ASSERT_EQ(mux.status, 0) << mux.err;
  EXPECT_EQ(mux.err, "");
  ProcessResult streams = testing::runProcess(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0",
       muxed});
  EXPECT_EQ(streams.out, "h264,video\nmov_text,subtitle\n");
  ProcessResult text = testing::runProcess(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", muxed, "-map", "0:s", "-f", "srt", "-"});
  // The cue's text survives the trip, its escapes undone.
  EXPECT_NE(text.out.find("Welcome & <hello> everyone --> today"), std::string::npos)
      << text.out;
}

// The segment times beside the cached transcript time the cues; times that
// belong to another document are not used.
TEST_F(TranscribeSubtitlesCommand, TimesKeptBesideTheTranscriptTimeTheCues) {
  const std::string out = home_ / "talk.vtt";
  // Each call runs the command again with the same output path. The second call therefore replaces
  // the first one's file, which is accepted because that file is already WebVTT.
  auto packets = [&] {
    ProcessResult r = run({"transcript", "talk", "--format", "vtt", "--out", out});
    EXPECT_EQ(r.status, 0) << r.err;
    return testing::runProcess({"ffprobe", "-v", "warning", "-select_streams", "s",
                                "-show_entries", "packet=pts_time,duration_time", "-of",
                                "csv=p=0", out})
        .out;
  };
  // A header line, then one line per segment in the transcript's order with its start and end in
  // milliseconds. These starts are finer than the transcript's whole seconds: "-->" moves from 4
  // to 4.1 s. Its speech lasts 0.5 s and the cue a full second, 4.1 to 5.1 s.
  writeFile(data() + "/transcripts/talk.times",
            "colloquo-segment-times 1\n0 2500\n1200 1900\n4100 4600\n6000 8000\n11000 11800\n");
  // The two sides at once share the first cue; a short phrase stays a
  // second; the last one ends with the recording.
  EXPECT_EQ(packets(), "0.000000,2.500000\n4.100000,1.000000\n6.000000,2.000000\n"
                       "11.000000,1.000000\n");
  const std::string both = "WEBVTT\n\n00:00:00.000 --> 00:00:02.500\n<v " + kSystem +
                           ">- Welcome &amp; &lt;hello&gt; everyone --&gt; today</v>\n"
                           "<v 我>- thanks</v>\n";
  // Reads the file written by the packets() call just above, so it has to come before the next
  // call replaces it.
  EXPECT_EQ(testing::readFile(out).substr(0, both.size()), both);

  // Four lines of times for five segments do not fit this transcript. The command still succeeds
  // and gives the same cues as with no times file.
  writeFile(data() + "/transcripts/talk.times",
            "colloquo-segment-times 1\n0 2500\n1200 1900\n4100 4600\n6000 8000\n");
  EXPECT_EQ(packets(), "0.000000,7.000000\n1.000000,7.000000\n4.000000,2.000000\n"
                       "6.000000,6.000000\n11.000000,1.000000\n");
}

// Names given for a run rename the cached transcript's sides, which its
// subtitles and search then show.
TEST_F(TranscribeSubtitlesCommand, NamedSidesReachTheSubtitlesAndSearch) {
  // The first name is for the mic side and the second for the system side, with the spaces around
  // each removed.
  ProcessResult srt = run({"transcript", "talk", "--format", "srt", "--speakers", " Me , Dana "});
  ASSERT_EQ(srt.status, 0) << srt.err;
  const std::string named =
      "1\n00:00:00,000 --> 00:00:07,000\nDana: Welcome & \xEF\xBC\x9Chello\xEF\xBC\x9E "
      "everyone -> today\n\n2\n00:00:01,000 --> 00:00:08,000\nMe: thanks\n";
  EXPECT_EQ(srt.out.substr(0, named.size()), named);
  // The run printed SubRip, yet it also rewrote the cached Markdown with the new names. The search
  // below depends on that, as it is a separate run that is not given the names.
  const std::string markdown = testing::readFile(data() + "/transcripts/talk.md");
  EXPECT_NE(markdown.find("\n- Speakers: Me (mic), Dana (system)\n"), std::string::npos);
  EXPECT_NE(markdown.find("\n[00:01] **Me**: thanks\n"), std::string::npos);

  ProcessResult found = run({"search", "thanks", "--json"});
  ASSERT_EQ(found.status, 0) << found.err;
  Json hits = Json::parse(found.out);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["speaker"], "Me");

  // The C++ literal reaches the program as Me\,Dana,Bo. A backslash does not escape a comma; the
  // whole option is refused.
  ProcessResult bad = run({"transcript", "talk", "--speakers", "Me\\,Dana,Bo"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "colloquo-cli: --speakers must not hold a backslash: a name cannot hold a "
                     "comma.\n");
}

// A moment to share: the clip and its subtitles, both counted from the
// part's start, fit together.
TEST_F(TranscribeSubtitlesCommand, AMomentsClipAndSubtitlesFitTogether) {
  writeFile(data() + "/transcripts/talk.times",
            "colloquo-segment-times 1\n0 2500\n1200 1900\n4100 4600\n6000 8000\n11000 11800\n");
  // Kept from before any command runs, and compared further down to show that exporting a part
  // leaves the cached transcript untouched.
  const std::string cached = testing::readFile(data() + "/transcripts/talk.md");
  const std::string clip = home_ / "moment.m4a";
  ProcessResult audio =
      run({"export-audio", "talk", "--from", "0:01", "--to", "0:07.5", "--out", clip});
  ASSERT_EQ(audio.status, 0) << audio.err;
  EXPECT_EQ(audio.out, clip + "\n");
  ProcessResult length = testing::runProcess(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", clip});
  // From 1 to 7.5 s is 6.5 s, with 50 ms allowed either way for the encoded length.
  EXPECT_NEAR(std::stod(length.out), 6.5, 0.05) << length.out;
  EXPECT_FALSE(fs::exists(data() + "/exports")) << "a part is not cached";

  const std::string subtitles = home_ / "moment.vtt";
  ProcessResult vtt = run({"transcript", "talk", "--format", "vtt", "--from", "0:01", "--to",
                           "0:07.5", "--out", subtitles});
  ASSERT_EQ(vtt.status, 0) << vtt.err;
  ProcessResult packets = testing::runProcess(
      {"ffprobe", "-v", "warning", "-select_streams", "s", "-show_entries",
       "packet=pts_time,duration_time", "-of", "csv=p=0", subtitles});
  EXPECT_EQ(packets.err, "");
  // The cues of 0-2.5, 4.1-5.1 and 6-8 s, cut at 1 and 7.5 s, less 1 s.
  EXPECT_EQ(packets.out, "0.000000,1.500000\n3.100000,1.000000\n5.000000,1.500000\n");
  // Printed, not cached: the cached transcript stays as it was.
  ProcessResult srt = run({"transcript", "talk", "--format", "srt", "--from", "11"});
  ASSERT_EQ(srt.status, 0) << srt.err;
  EXPECT_EQ(srt.out, "1\n00:00:00,000 --> 00:00:01,000\n" + kSystem + ": last words\n");
  EXPECT_EQ(testing::readFile(data() + "/transcripts/talk.md"), cached);

  // Range errors, one line each, before anything is written.
  const struct {
    std::vector<std::string> words;
    std::string error;
  } kCases[] = {
      {{"export-audio", "talk", "--from", "1:0x", "--out", home_ / "x.m4a"},
       "Invalid --from time: 1:0x. Write seconds, M:S or H:M:S."},
      {{"export-audio", "talk", "--from", "0:08", "--to", "0:03", "--out", home_ / "x.m4a"},
       "--from 0:08 must be before --to 0:03."},
      {{"export-audio", "talk", "--to", "0:13", "--out", home_ / "x.m4a"},
       "--to 0:13 is past the end of the recording (00:12.00)."},
      {{"export-audio", "talk", "--from", "1"},
       "A part of a recording is not cached: add --out <file.m4a> to say where it goes."},
      {{"transcript", "talk", "--format", "vtt", "--from", "0:12"},
       "--from 0:12 is past the end of the recording (00:12.00)."},
      {{"transcript", "talk", "--to", "5"},
       "--from and --to give a part's subtitles: add --format srt or --format vtt."},
  };
  for (const auto& c : kCases) {
    ProcessResult r = run(c.words);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_EQ(r.err, "colloquo-cli: " + c.error + "\n");
  }
  // Three of the cases name this file as their output, and none may have created it.
  EXPECT_FALSE(fs::exists(home_ / "x.m4a"));
}

// The cached transcript (en-US, on the device) is printed whatever the
// options; only options typed on the command line that differ get a line.
TEST_F(TranscribeSubtitlesCommand, OptionsThatDifferFromTheCachedTranscriptGetOneLine) {
  // The notice goes to standard error and the exit status stays 0, so standard output still holds
  // just the cached transcript and can be piped on.
  ProcessResult hinted = run({"transcript", "talk", "--lang", "zh-CN", "--engine", "whisper"});
  EXPECT_EQ(hinted.status, 0) << hinted.err;
  EXPECT_EQ(hinted.err,
            "The cached transcript was made with --lang en-US --engine apple, not --lang zh-CN "
            "--engine whisper; add --force to transcribe it again.\n");
  EXPECT_NE(hinted.out.find("- Language: en-US\n"), std::string::npos);

  // Here the other language comes from the environment. It differs from the cached en-US as well,
  // but it was not typed for this run, so no notice is expected.
  ProcessResult standing = testing::runCLI({"transcript", "talk", "--format", "srt"},
                                           home_.path(), {{"COLLOQUO_LANG", "zh-CN"}});
  EXPECT_EQ(standing.status, 0) << standing.err;
  EXPECT_EQ(standing.err, "");
}

TEST_F(TranscribeSubtitlesCommand, PrintsOrReportsTheSubtitles) {
  ProcessResult vtt = run({"transcript", "talk", "--format", "vtt"});
  ASSERT_EQ(vtt.status, 0) << vtt.err;
  const std::string first_cue = "WEBVTT\n\n00:00:00.000 --> 00:00:07.000\n<v " + kSystem +
                                ">Welcome &amp; &lt;hello&gt; everyone --&gt; today</v>\n";
  EXPECT_EQ(vtt.out.substr(0, first_cue.size()), first_cue);

  ProcessResult json = run({"transcript", "talk", "--format", "srt", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  Json object = Json::parse(json.out);
  EXPECT_EQ(object["format"], "srt");
  EXPECT_EQ(object["cached"], true);
  EXPECT_EQ(object["subtitles"].get<std::string>().substr(0, 32),
            "1\n00:00:00,000 --> 00:00:07,000\n");
  // No --out was given, so the JSON carries the subtitles themselves and no path.
  EXPECT_EQ(object.count("outputPath"), 0u);

  // The plain transcript is as it always was.
  ProcessResult markdown = run({"transcript", "talk", "--json"});
  EXPECT_EQ(Json::parse(markdown.out).count("format"), 0u);
}

// A file the user names is checked before anything is done, and nothing but
// a file of the same kind (or an empty one) is replaced.
TEST_F(TranscribeSubtitlesCommand, OutRefusesWhatItMustNotReplace) {
  fs::create_directories(home_ / "folder.vtt");
  writeFile(home_ / "notes.vtt", "my notes\n");
  writeFile(home_ / "old.vtt", "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nold\n");
  // Line ends with carriage returns, as many SubRip files have them, must still be recognized as
  // the same format.
  writeFile(home_ / "old.srt", "1\r\n00:00:00,000 --> 00:00:01,000\r\nold\r\n");
  writeFile(home_ / "empty.srt", "");
  writeFile(home_ / "old.md", "# Meeting Transcript\n- Source: x\n");
  // A recording kept as a folder with one audio file per side. It is named by its path and has no
  // cached transcript, so the check at the end can tell whether transcription was started.
  const std::string package = home_ / "Movies/Colloquo/call.vpk";
  fs::create_directories(package);
  fs::copy_file(testing::sineM4A(1.0), package + "/sys.m4a");
  fs::copy_file(testing::sineM4A(1.0), package + "/mic.m4a");

  const struct {
    // The arguments after "transcript". In every case but the one with the bogus format the last
    // word is the output path, and the loop below relies on that to find the file.
    std::vector<std::string> words;
    std::string error;  // empty: accepted
  } kCases[] = {
      {{"talk", "--format", "vtt", "--out", home_ / "talk.srt"},
       "Subtitle output must have the .vtt extension."},
      {{"talk", "--out", home_ / "talk.txt"}, "Transcript output must have the .md extension."},
      {{"talk", "--format", "vtt", "--out", "/usr/share/talk.vtt"},
       "Refusing to write into protected system path: /usr/share/talk.vtt"},
      {{"talk", "--format", "vtt", "--out", home_ / "notes.vtt"},
       "Refusing to replace " + (home_ / "notes.vtt") +
           ": it is not a WebVTT file. Remove it first or choose another --out path."},
      {{"talk", "--format", "srt", "--out", home_ / "old.md"},
       "Subtitle output must have the .srt extension."},
      {{"talk", "--format", "vtt", "--out", home_ / "folder.vtt"},
       "Refusing to replace " + (home_ / "folder.vtt") +
           ": it is a folder. Choose another --out path."},
      {{package, "--format", "srt", "--out", package + "/subs.srt"},
       "Output must not modify the source package."},
      {{"talk", "--format", "bogus"}, "--format must be markdown, srt, or vtt."},
      {{"talk", "--format", "vtt", "--out", home_ / "old.vtt"}, ""},
      {{"talk", "--format", "srt", "--out", home_ / "old.srt"}, ""},
      {{"talk", "--format", "srt", "--out", home_ / "empty.srt"}, ""},
      {{"talk", "--out", home_ / "old.md"}, ""},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> words = {"transcript"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const std::string label = words[1] + " " + words.back();
    // What the output file held before the run, or an empty string if there is no such file. For
    // empty.srt this is empty as well, so the accepted case then requires that something was
    // written.
    const std::string before = c.words.size() > 2 && fs::is_regular_file(c.words.back())
                                   ? testing::readFile(c.words.back())
                                   : "";
    ProcessResult r = run(words);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << label << ": " << r.err;
      EXPECT_NE(testing::readFile(c.words.back()), before) << label;
    } else {
      EXPECT_EQ(r.status, 1) << label;
      EXPECT_EQ(r.err, "colloquo-cli: " + c.error + "\n") << label;
      // Only paths that are regular files can be compared; the refused folder and the paths that
      // do not exist are skipped.
      if (fs::is_regular_file(c.words.back())) {
        EXPECT_EQ(testing::readFile(c.words.back()), before) << label;
      }
    }
  }
  // The package was refused before it was transcribed.
  EXPECT_FALSE(fs::exists(data() + "/transcripts/" + "call.md"));
}

}  // namespace
}  // namespace colloquo
