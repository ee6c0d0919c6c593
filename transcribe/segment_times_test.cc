/*
 * Checks that speech times survive being written as whole milliseconds beside a transcript and are
 * used only when they fit it. The tests share kFound: document() renders it as Markdown,
 * shownSegments and segmentTimesText give the matching times text, and segmentsWithTimes joins the
 * two again. Spoiled times must give exactly what the document yields alone, and the last test
 * repeats the trip through real files.
 */
#include "transcribe/segment_times.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/test_util.h"
#include "transcribe/markdown.h"

namespace colloquo {
namespace {

// These two must stay above kFound, which is built from them: objects at namespace scope in one
// file are initialized in the order they are defined.
const std::string kSystem(kSystemSpeakerLabel);
const std::string kMe(kOtherSpeakerLabel);

// Segments as an engine leaves them: real starts and ends, one without an
// end, one with empty text (which the document does not show).
const std::vector<Segment> kFound = {
    {12.3456, "later", kMe, 14.0004},
    {0.9996, "first", kSystem, 3.25},
    {5, "", kMe, 6},
    {59.9999, "no end", kSystem},
};

std::string document() {
  return renderTranscriptMarkdown("talk.mov", 70, true, "apple", "en-US", kFound);
}

TEST(TranscribeSegmentTimes, KeepsEachShownSegmentsTimesInDocumentOrder) {
  const std::string times = segmentTimesText(shownSegments(kFound));
  // Milliseconds are cut, not rounded: 0.9996 s becomes 999. Rounded up to 1000 it would leave
  // second 0, and a start outside its line's second makes the whole file unfit.
  EXPECT_EQ(times, "colloquo-segment-times 1\n999 3250\n12345 14000\n59999 -\n");

  const std::vector<Segment> read = segmentsWithTimes(document(), times);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].seconds, 0.999);
  EXPECT_EQ(read[0].end, 3.25);
  EXPECT_EQ(read[0].speaker, kSystem);
  EXPECT_EQ(read[1].seconds, 12.345);
  EXPECT_EQ(read[1].end, 14.0);
  EXPECT_EQ(read[1].text, "later");
  // No end from the engine: the cue is timed from its start alone.
  EXPECT_EQ(read[2].seconds, 59.999);
  EXPECT_EQ(read[2].end, 59.999);
}

TEST(TranscribeSegmentTimes, TimesThatDoNotFitTheDocumentAreNotUsed) {
  const std::string good = segmentTimesText(shownSegments(kFound));
  // A single bad line discards all the times: with 13000 for the line at second 12, the first and
  // third segments lose theirs too. "cut short" lacks just the final line feed, and the absurd
  // time would still fit 64 bits, so it is refused for its size.
  const struct {
    const char* label;
    std::string times;
  } kCases[] = {
      {"no file (an older cache)", ""},
      {"another document's times: one segment fewer",
       "colloquo-segment-times 1\n999 3250\n12345 14000\n"},
      {"a start outside its line's second", "colloquo-segment-times 1\n999 3250\n13000 14000\n"
                                            "59999 -\n"},
      {"another version", "colloquo-segment-times 2\n999 3250\n12345 14000\n59999 -\n"},
      {"cut short", good.substr(0, good.size() - 1)},
      {"an end before its start", "colloquo-segment-times 1\n999 998\n12345 14000\n59999 -\n"},
      {"not a number", "colloquo-segment-times 1\n999 3250\n12345 1e4\n59999 -\n"},
      {"a negative time", "colloquo-segment-times 1\n-1 3250\n12345 14000\n59999 -\n"},
      {"an absurd time", "colloquo-segment-times 1\n999 99999999999999999\n12345 14000\n59999 -\n"},
  };
  const std::vector<Segment> whole = readTranscriptSegments(document());
  for (const auto& c : kCases) {
    const std::vector<Segment> read = segmentsWithTimes(document(), c.times);
    ASSERT_EQ(read.size(), whole.size()) << c.label;
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].seconds, whole[i].seconds) << c.label;
      EXPECT_FALSE(read[i].end.has_value()) << c.label;
    }
  }
}

TEST(TranscribeSegmentTimes, LiveBesideTheTranscript) {
  EXPECT_EQ(segmentTimesPath("/c/transcripts/talk.md"), "/c/transcripts/talk.times");
  testing::TempDir dir;
  // front() needs a segment to exist; the document shows three whether or not the times file can
  // be read.
  EXPECT_EQ(readSegmentsWithTimes(document(), dir / "missing.times").front().end, std::nullopt);
  testing::writeFile(dir / "talk.times", segmentTimesText(shownSegments(kFound)));
  EXPECT_EQ(readSegmentsWithTimes(document(), dir / "talk.times").front().end, 3.25);
}

}  // namespace
}  // namespace colloquo
