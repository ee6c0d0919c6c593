// The other side of a call heard again through the room. Without headphones
// the microphone picks up what the speakers play: the system track's sound,
// a little later and quieter. Recognized as it is, the other person's words
// would appear a second time under the user's name. These functions find the
// stretches of microphone audio that hold nothing but that sound and turn
// them down to the microphone's own background level, so the recognizer hears
// only what the user said. The user's own speech stays, also while the other
// side is talking at the same time; where the evidence is weak, the audio is
// left as it is.
#ifndef COLLOQUO_SPEECH_CROSSTALK_H_
#define COLLOQUO_SPEECH_CROSSTALK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/speech_regions.h"

namespace colloquo {

// The other side's 16 kHz audio around a stretch of microphone audio:
// `samples[start + i]` was played at the moment microphone sample i was
// recorded. Up to a tenth of a second before the stretch is looked at;
// audio outside [0, count) counts as silence.
struct OtherSide {
  const int16_t* samples = nullptr;
  size_t count = 0;
  long long start = 0;
};

// The stretches of `mic` (16 kHz) whose sound is the other side's audio
// heard again (the same sound, up to about 100 ms later and quieter) and
// nothing of the user's own, in order, neither overlapping nor touching. A
// pure function of the two sample arrays.
std::vector<SampleRange> crosstalkRanges(const int16_t* mic, size_t count, const OtherSide& other);

// The stretch of the other side that crosstalkRanges reads for `count`
// microphone samples: [first, end), numbered as OtherSide::samples are from
// OtherSide::start (0 is the sample played when microphone sample 0 was
// recorded). Samples outside it may be left out of OtherSide without
// changing the result; it reaches back about 0.2 s and ahead a few
// milliseconds.
struct OtherSideReach {
  long long first = 0;
  long long end = 0;
};
OtherSideReach otherSideReach(size_t count);

// Turns `ranges` of `mic` down to the level of its quietest background,
// with short ramps at their edges, and returns how many samples it changed.
size_t quietenCrosstalk(int16_t* mic, size_t count, const std::vector<SampleRange>& ranges);

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_CROSSTALK_H_
