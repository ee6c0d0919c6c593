#include "speech/speech_regions.h"

#include <algorithm>
#include <cmath>

#include "speech/band_powers.h"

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
// ...while over a background louder than this level (about -40 dBFS; a
// fan, a street, a cafe) level alone tells little: speech over it may rise
// only a few decibels above the floor. There a frame is sound when its
// band levels stand out from the background's own: at least
// kLeastStandingBands bands each kStandingFactor (9 dB) over their floor,
// averaged over three frames. Steady noise, however loud, keeps every band
// near its floor; a voice lifts the bands of its formants.
constexpr double kSureSoundDecibels = 50.0;
constexpr double kStandingFactor = 8.0;
constexpr int kLeastStandingBands = 3;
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

// Frames whose band levels stand out from the audio's own background.
std::vector<char> standingOut(const int16_t* samples, size_t count,
                              const std::vector<double>& levels) {
  const std::vector<BandPowers> bands = bandPowers(samples, count);
  const size_t frames = std::min(bands.size(), levels.size());
  std::vector<char> sound(levels.size(), 0);
  if (frames == 0) return sound;
  BandPowers floor{};
  std::vector<double> column(frames);
  for (size_t b = 0; b < kBands; ++b) {
    for (size_t f = 0; f < frames; ++f) column[f] = bands[f][b];
    auto at = column.begin() + static_cast<long>(kFloorQuantile * double(frames - 1));
    std::nth_element(column.begin(), at, column.end());
    floor[b] = *at + 1.0;
  }
  for (size_t f = 0; f < frames; ++f) {
    if (levels[f] < kLowestSoundDecibels) continue;
    const size_t first = f > 0 ? f - 1 : 0;
    const size_t last = std::min(frames - 1, f + 1);
    int standing = 0;
    for (size_t b = 0; b < kBands; ++b) {
      double sum = 0;
      for (size_t k = first; k <= last; ++k) sum += bands[k][b];
      if (sum / double(last - first + 1) > kStandingFactor * floor[b]) ++standing;
    }
    sound[f] = standing >= kLeastStandingBands;
  }
  return sound;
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
  const double threshold = std::max(*quantile + kAboveFloorDecibels, kLowestSoundDecibels);
  std::vector<char> sound(frames);
  if (threshold <= kSureSoundDecibels) {
    for (size_t f = 0; f < frames; ++f) sound[f] = levels[f] >= threshold;
  } else {
    sound = standingOut(samples, count, levels);
  }

  // Runs of loud frames, joined across short pauses.
  struct Run {
    size_t first, last, loud;  // frames [first, last], loud frames in it
  };
  std::vector<Run> runs;
  for (size_t f = 0; f < frames; ++f) {
    if (!sound[f]) continue;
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

size_t quietestCut(const int16_t* samples, size_t count, size_t from) {
  constexpr size_t kStretchFrames = 20;
  if (from >= count || count - from < kStretchFrames * kFrameSamples) return count;
  // Whole-frame energies in integers, so that equal stretches compare equal
  // on every machine.
  const size_t frames = (count - from) / kFrameSamples;
  std::vector<long long> energy(frames);
  for (size_t f = 0; f < frames; ++f) {
    long long sum = 0;
    const int16_t* frame = samples + from + f * kFrameSamples;
    for (size_t i = 0; i < kFrameSamples; ++i) sum += static_cast<long long>(frame[i]) * frame[i];
    energy[f] = sum;
  }
  std::vector<long long> windows(frames + 1 - kStretchFrames);
  long long window = 0;
  for (size_t f = 0; f < kStretchFrames; ++f) window += energy[f];
  windows[0] = window;
  for (size_t f = kStretchFrames; f < frames; ++f) {
    window += energy[f] - energy[f - kStretchFrames];
    windows[f + 1 - kStretchFrames] = window;
  }
  // The latest quietest stretch, and the equally quiet ones just before it:
  // the cut goes in the middle of that quiet run.
  const long long quietest = *std::min_element(windows.begin(), windows.end());
  size_t last = windows.size() - 1;
  while (windows[last] != quietest) --last;
  // The quietest stretch ending where the audio ends: cut at the end (the
  // planned place, when nothing earlier is quieter).
  if (last + kStretchFrames == frames) return count;
  size_t first = last;
  while (first > 0 && windows[first - 1] == quietest) --first;
  return from + ((first + last) / 2 + kStretchFrames / 2) * kFrameSamples;
}

}  // namespace colloquo
