// Where a stretch of 16 kHz mono audio holds sound worth decoding. The
// on-device recognizer decodes only these regions: searching through silence
// and faint background noise costs as much as searching through speech and
// finds nothing.
#ifndef COLLOQUO_SPEECH_SPEECH_REGIONS_H_
#define COLLOQUO_SPEECH_SPEECH_REGIONS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace colloquo {

// Samples [begin, end) of the audio.
struct SampleRange {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const SampleRange& other) const {
    return begin == other.begin && end == other.end;
  }
};

// The regions of `samples` (16 kHz) louder than the audio's own noise floor,
// in order, neither overlapping nor touching. Each keeps a margin of quiet
// audio before and after its sound so that soft word onsets and endings stay
// in; pauses shorter than a second do not split a region. A pure function of
// the samples, so the same audio always gives the same regions.
std::vector<SampleRange> speechRegions(const int16_t* samples, size_t count);

// Where to cut `samples` (16 kHz) at or after sample `from`: the middle of
// the quietest 200 ms that lies wholly inside [from, count), so that a cut
// there splits no word; the latest such stretch when several are equally
// quiet; `count` itself when that stretch is the last one, or when less than
// 200 ms follow `from`. A pure function of the samples.
size_t quietestCut(const int16_t* samples, size_t count, size_t from);

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_SPEECH_REGIONS_H_
