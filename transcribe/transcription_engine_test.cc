// Tests of the on-device engine's progress line.
#include "transcribe/transcription_engine.h"

#include <gtest/gtest.h>

namespace colloquo {
namespace {

// The line moves from the first second: audio read until a slice is done;
// the estimate waits for the first round of slices, one per worker.
TEST(TranscribeProgressText, ReadAudioFirstAndTheEstimateAfterARound) {
  const struct {
    const char* label;
    RecognitionProgress progress;
    double elapsed;
    const char* text;
  } kCases[] = {
      {"nothing yet", {0, 14, 0, 600, 0, 8}, 0, "0/14 slices, 0:00 of 10:00 audio"},
      {"reading", {0, 14, 0, 600, 90.5, 8}, 4, "0/14 slices, 0:00 of 10:00 audio, 1:30 read"},
      {"one slice of a round", {1, 14, 45, 600, 400, 8}, 20, "1/14 slices, 0:45 of 10:00 audio"},
      {"a round", {8, 14, 360, 600, 600, 8}, 30,
       "8/14 slices, 6:00 of 10:00 audio, about 0:20 left"},
      {"one worker", {1, 3, 45, 135, 135, 1}, 10,
       "1/3 slices, 0:45 of 2:15 audio, about 0:20 left"},
      {"more workers than slices", {2, 2, 90, 90, 90, 8}, 10, "2/2 slices, 1:30 of 1:30 audio"},
      {"a round of a short recording", {2, 3, 90, 135, 135, 8}, 10,
       "2/3 slices, 1:30 of 2:15 audio"},
      {"the workers unknown", {3, 14, 135, 600, 600, 0}, 10, "3/14 slices, 2:15 of 10:00 audio"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(recognitionProgressText(c.progress, c.elapsed), c.text) << c.label;
  }
}

}  // namespace
}  // namespace colloquo
