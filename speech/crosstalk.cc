#include "speech/crosstalk.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "speech/band_powers.h"

namespace colloquo {
namespace {

constexpr size_t kHop = kBandHop;
// The sound comes back at most this many hops later (100 ms, and a little
// more for the room's own echo).
constexpr int kLongestDelayHops = 12;
// The room keeps a sound ringing for a while after the direct path: the
// leak at a moment may come from this much (60 ms) further back.
constexpr int kRoomTailHops = 6;
// ...at no more than this share of the power of the direct sound.
constexpr double kRoomTailShare = 0.5;
// A frame of the user's own counts only with this many more of its kind
// among the nine frames around it: one frame the estimate missed is no
// sign of the user's voice.
constexpr int kOwnNeighbours = 4;
// The microphone's level against the delayed other side over the frames
// where the other side speaks must follow it at least this closely
// (correlation of the log levels) before anything is called crosstalk.
constexpr double kLeastEnvelopeCorrelation = 0.4;
// ...over at least this many frames (half a second).
constexpr size_t kLeastSharedFrames = 50;
// The leak's strength per band is this low quantile of the microphone's
// power over the delayed other side's, where the other side speaks: the
// frames where the user also speaks only raise the ratio.
constexpr double kGainQuantile = 0.3;
// A frame's sound counts as explained by the leak when all but this share
// of its power over the background lies within the estimate raised by
// kLeakHeadroom (6 dB), which allows for the room's colouring.
constexpr double kOwnShare = 0.2;
constexpr double kLeakHeadroom = 4.0;
// A frame is sound at this factor (6 dB) over the background...
constexpr double kActiveOverFloor = 4.0;
// ...and the user's own sound keeps this much around it (300 ms), so soft
// word onsets and endings next to it are never touched.
constexpr size_t kOwnMarginHops = 30;
// Crosstalk stretches are widened by this much (100 ms) where nothing of
// the user's is near, to take the faint onsets and tails of the leak along,
// and gaps up to twice that between them are closed.
constexpr size_t kLeakMarginHops = 10;
// The background is this quantile of the frame levels.
constexpr double kFloorQuantile = 0.1;
// The other side is looked at from this many hops before the microphone's
// first: the longest delay, the room's tail and a hop for delays between
// hops.
constexpr int kReachHops = kLongestDelayHops + kRoomTailHops + 1;

using Spectrum = BandPowers;

double total(const Spectrum& s) {
  double sum = 0;
  for (double v : s) sum += v;
  return sum;
}

// The q-quantile of `values` (which it reorders); 0 when empty.
double quantile(std::vector<double>& values, double q) {
  if (values.empty()) return 0;
  auto at = values.begin() + static_cast<long>(q * double(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

double correlation(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = double(x.size());
  if (x.size() < 2) return 0;
  double mx = 0, my = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= n;
  my /= n;
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  if (sxx <= 0 || syy <= 0) return 0;
  return sxy / std::sqrt(sxx * syy);
}

// Per-hop power of the microphone's background (the floor of the frame
// levels) and each hop's own power.
struct Levels {
  std::vector<double> power;
  double floor = 0;
};

Levels micLevels(const int16_t* mic, size_t count) {
  Levels levels;
  const size_t hops = (count + kHop - 1) / kHop;
  levels.power.resize(hops);
  for (size_t h = 0; h < hops; ++h) {
    const size_t begin = h * kHop;
    const size_t end = std::min(count, begin + kHop);
    double energy = 0;
    for (size_t i = begin; i < end; ++i) energy += double(mic[i]) * mic[i];
    levels.power[h] = energy / double(end - begin);
  }
  std::vector<double> sorted = levels.power;
  levels.floor = quantile(sorted, kFloorQuantile);
  return levels;
}

}  // namespace

std::vector<SampleRange> crosstalkRanges(const int16_t* mic, size_t count, const OtherSide& other) {
  std::vector<SampleRange> ranges;
  const size_t hops = (count + kHop - 1) / kHop;
  if (hops == 0 || other.samples == nullptr || other.count == 0) return ranges;

  // Spectra of the microphone, hop by hop, and of the other side from
  // kLongestDelayHops + 1 hops earlier on.
  const BandAnalyzer analyzer;
  std::vector<Spectrum> mic_bands = bandPowers(mic, count);
  const int reach = kReachHops;
  std::vector<Spectrum> other_bands(hops + reach);
  for (size_t i = 0; i < other_bands.size(); ++i) {
    long long hop = static_cast<long long>(i) - reach;
    other_bands[i] = analyzer.at(other.samples, other.count, hop, other.start);
  }
  // The other side's band powers `delay` hops before mic hop h.
  auto earlier = [&](size_t h, int delay) -> const Spectrum& {
    return other_bands[h + static_cast<size_t>(reach - delay)];
  };

  // Backgrounds: per band for both sides, and for the microphone as a whole.
  Spectrum mic_floor{}, other_floor{};
  std::vector<double> column(hops);
  for (size_t b = 0; b < kBands; ++b) {
    for (size_t h = 0; h < hops; ++h) column[h] = mic_bands[h][b];
    mic_floor[b] = quantile(column, kFloorQuantile);
    std::vector<double> other_column(other_bands.size());
    for (size_t i = 0; i < other_bands.size(); ++i) other_column[i] = other_bands[i][b];
    other_floor[b] = quantile(other_column, kFloorQuantile);
  }
  std::vector<double> mic_totals(hops);
  for (size_t h = 0; h < hops; ++h) mic_totals[h] = total(mic_bands[h]);
  std::vector<double> sorted = mic_totals;
  const double mic_background = quantile(sorted, kFloorQuantile) + 1.0;
  std::vector<double> other_totals(other_bands.size());
  for (size_t i = 0; i < other_bands.size(); ++i) other_totals[i] = total(other_bands[i]);
  sorted = other_totals;
  const double other_background = quantile(sorted, kFloorQuantile) + 1.0;

  // The delay: where the microphone's level follows the other side's best,
  // over the frames where the other side is sounding.
  int delay = -1;
  double best = kLeastEnvelopeCorrelation;
  for (int d = 0; d <= kLongestDelayHops; ++d) {
    std::vector<double> x, y;
    for (size_t h = 0; h < hops; ++h) {
      const double o = other_totals[h + static_cast<size_t>(reach - d)];
      if (o < kActiveOverFloor * 4.0 * other_background) continue;
      x.push_back(std::log(mic_totals[h] + mic_background));
      y.push_back(std::log(o));
    }
    if (x.size() < kLeastSharedFrames) continue;
    const double c = correlation(x, y);
    if (c > best) {
      best = c;
      delay = d;
    }
  }
  if (delay < 0) return ranges;

  // The leak's band powers at each hop: the other side's around the delay
  // (a hop either side for delays between hops) and in the room's tail.
  auto leak_source = [&](size_t h, size_t b) {
    double v = 0;
    for (int d = std::max(0, delay - 1); d <= delay + 1; ++d) v = std::max(v, earlier(h, d)[b]);
    return v;
  };
  auto leak_with_tail = [&](size_t h, size_t b) {
    double tail = 0;
    for (int d = delay + 2; d <= delay + 1 + kRoomTailHops; ++d) {
      tail = std::max(tail, earlier(h, d)[b]);
    }
    return std::max(leak_source(h, b), kRoomTailShare * tail);
  };
  // The leak's strength per band.
  Spectrum gain{};
  std::vector<double> all_ratios;
  for (size_t b = 0; b < kBands; ++b) {
    std::vector<double> ratios;
    for (size_t h = 0; h < hops; ++h) {
      const double o = leak_source(h, b);
      if (o < 10.0 * other_floor[b] || o <= 0) continue;
      ratios.push_back(mic_bands[h][b] / o);
    }
    all_ratios.insert(all_ratios.end(), ratios.begin(), ratios.end());
    gain[b] = ratios.size() >= kLeastSharedFrames ? quantile(ratios, kGainQuantile) : -1.0;
  }
  const double overall_gain = quantile(all_ratios, kGainQuantile);
  for (double& g : gain) {
    if (g < 0) g = overall_gain;
  }

  // Each hop: sound of the user's own, crosstalk, or neither.
  std::vector<char> own(hops, 0), leak(hops, 0);
  for (size_t h = 0; h < hops; ++h) {
    if (mic_totals[h] < kActiveOverFloor * mic_background) continue;
    double above = 0, unexplained = 0;
    for (size_t b = 0; b < kBands; ++b) {
      const double m = mic_bands[h][b] - 2.0 * mic_floor[b];
      if (m <= 0) continue;
      above += m;
      unexplained += std::max(0.0, m - kLeakHeadroom * gain[b] * leak_with_tail(h, b));
    }
    if (above <= 0) continue;
    if (unexplained <= kOwnShare * above) leak[h] = 1;
    else own[h] = 1;
  }
  std::vector<char> sure_own(hops, 0);
  for (size_t h = 0; h < hops; ++h) {
    if (!own[h]) continue;
    int around = 0;
    for (size_t k = h > 4 ? h - 4 : 0; k < std::min(hops, h + 5); ++k) around += own[k];
    sure_own[h] = around - 1 >= kOwnNeighbours;
  }
  own.swap(sure_own);
  // Nothing near the user's own sound is touched.
  std::vector<char> kept(hops, 0);
  for (size_t h = 0; h < hops; ++h) {
    if (!own[h]) continue;
    const size_t from = h > kOwnMarginHops ? h - kOwnMarginHops : 0;
    const size_t to = std::min(hops, h + kOwnMarginHops + 1);
    for (size_t k = from; k < to; ++k) kept[k] = 1;
  }
  std::vector<char> quieten(hops, 0);
  for (size_t h = 0; h < hops; ++h) {
    if (!leak[h] || kept[h]) continue;
    const size_t from = h > kLeakMarginHops ? h - kLeakMarginHops : 0;
    const size_t to = std::min(hops, h + kLeakMarginHops + 1);
    for (size_t k = from; k < to; ++k) {
      if (!kept[k]) quieten[k] = 1;
    }
  }
  // Close short gaps that hold nothing of the user's.
  for (size_t h = 0; h < hops;) {
    if (quieten[h]) {
      ++h;
      continue;
    }
    size_t end = h;
    while (end < hops && !quieten[end] && !kept[end]) ++end;
    const bool inside = h > 0 && end < hops && quieten[end];
    if (inside && end - h <= 2 * kLeakMarginHops) {
      for (size_t k = h; k < end; ++k) quieten[k] = 1;
    }
    h = std::max(end, h + 1);
  }
  for (size_t h = 0; h < hops;) {
    if (!quieten[h]) {
      ++h;
      continue;
    }
    size_t end = h;
    while (end < hops && quieten[end]) ++end;
    ranges.push_back(SampleRange{h * kHop, std::min(count, end * kHop)});
    h = end;
  }
  return ranges;
}

OtherSideReach otherSideReach(size_t count) {
  const long long hops = static_cast<long long>((count + kHop - 1) / kHop);
  if (hops == 0) return {};
  // The band powers of hop h come from the window of BandAnalyzer::at,
  // centred on the hop; hops -kReachHops to hops - 1 are analysed.
  const long long lead = static_cast<long long>(kBandWindow / 2 - kHop / 2);
  const long long hop = static_cast<long long>(kHop);
  return {-kReachHops * hop - lead, (hops - 1) * hop - lead + static_cast<long long>(kBandWindow)};
}

size_t quietenCrosstalk(int16_t* mic, size_t count, const std::vector<SampleRange>& ranges) {
  if (ranges.empty() || count == 0) return 0;
  const Levels levels = micLevels(mic, count);
  const double floor = levels.floor + 1.0;
  // Per-hop gains, 1 outside the ranges; each hop's gain brings it to the
  // background level, and the gain moves linearly from hop centre to hop
  // centre so no step is heard.
  const size_t hops = levels.power.size();
  std::vector<double> gain(hops, 1.0);
  size_t changed = 0;
  for (const SampleRange& range : ranges) {
    for (size_t h = range.begin / kHop; h < hops && h * kHop < range.end; ++h) {
      gain[h] = std::min(1.0, std::sqrt(floor / (levels.power[h] + 1.0)));
    }
    changed += std::min(range.end, count) - std::min(range.begin, count);
  }
  for (size_t i = 0; i < count; ++i) {
    const double position = (double(i) - double(kHop) / 2.0) / double(kHop);
    const double clamped = std::clamp(position, 0.0, double(hops - 1));
    const size_t left = static_cast<size_t>(clamped);
    const size_t right = std::min(hops - 1, left + 1);
    const double t = clamped - double(left);
    const double g = gain[left] * (1.0 - t) + gain[right] * t;
    if (g < 1.0) mic[i] = static_cast<int16_t>(std::lround(double(mic[i]) * g));
  }
  return changed;
}

}  // namespace colloquo
