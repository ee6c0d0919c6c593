#include "transcribe/speech_regions.h"

#include <algorithm>
#include <cmath>

namespace colloquo {
namespace {

constexpr size_t kFrameSamples = 160;  // 10 ms
// The noise floor is this quantile of the frame levels: most audio, even
// continuous speech, has this share of its frames in pauses and closures.
constexpr double kFloorQuantile = 0.10;
// A frame counts as sound this far above the floor (dB)...
constexpr double kAboveFloorDecibels = 12.0;
// ...and never below this level (dB over one unit of 16-bit audio squared;
// about -55 dBFS), so that digital silence and dither stay silence...
constexpr double kLowestSoundDecibels = 35.0;
// ...while anything at or above this level (about -40 dBFS) is always
// decoded: a loud steady background (a cafe, music) raises the floor, and
// speech over it must not be taken for silence.
constexpr double kSureSoundDecibels = 50.0;
// Sound shorter than this (a click) is not a region on its own.
constexpr size_t kShortestSoundFrames = 5;
// Quiet stretches shorter than this stay inside one region.
constexpr size_t kLongestPauseFrames = 100;
// Margins kept around the sound.
constexpr size_t kLeadFrames = 25;
constexpr size_t kTrailFrames = 40;

double frameLevel(const int16_t* samples, size_t count) {
  double energy = 0;
  for (size_t i = 0; i < count; ++i) energy += double(samples[i]) * samples[i];
  return 10.0 * std::log10(energy / double(count) + 1.0);
}

}  // namespace

std::vector<SampleRange> speechRegions(const int16_t* samples, size_t count) {
  std::vector<SampleRange> regions;
  const size_t frames = (count + kFrameSamples - 1) / kFrameSamples;
  if (frames == 0) return regions;
  std::vector<double> levels(frames);
  for (size_t f = 0; f < frames; ++f) {
    size_t begin = f * kFrameSamples;
    levels[f] = frameLevel(samples + begin, std::min(kFrameSamples, count - begin));
  }
  std::vector<double> sorted = levels;
  auto quantile = sorted.begin() + static_cast<long>(kFloorQuantile * double(frames - 1));
  std::nth_element(sorted.begin(), quantile, sorted.end());
  const double threshold = std::min(
      std::max(*quantile + kAboveFloorDecibels, kLowestSoundDecibels), kSureSoundDecibels);

  // Runs of loud frames, joined across short pauses.
  struct Run {
    size_t first, last, loud;  // frames [first, last], loud frames in it
  };
  std::vector<Run> runs;
  for (size_t f = 0; f < frames; ++f) {
    if (levels[f] < threshold) continue;
    if (!runs.empty() && f - runs.back().last <= kLongestPauseFrames) {
      runs.back().last = f;
      ++runs.back().loud;
    } else {
      runs.push_back(Run{f, f, 1});
    }
  }
  for (const Run& run : runs) {
    if (run.loud < kShortestSoundFrames) continue;
    size_t first = run.first > kLeadFrames ? run.first - kLeadFrames : 0;
    size_t end = std::min(frames, run.last + 1 + kTrailFrames);
    SampleRange range{first * kFrameSamples, std::min(count, end * kFrameSamples)};
    if (!regions.empty() && range.begin <= regions.back().end) {
      regions.back().end = std::max(regions.back().end, range.end);
    } else {
      regions.push_back(range);
    }
  }
  return regions;
}

}  // namespace colloquo
