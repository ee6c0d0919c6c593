/*
 * Computes band powers with a windowed radix-2 FFT. The constructor fills the tables and at() only
 * reads them, so bandPowers builds one analyzer and uses it for all its hops.
 */
#include "speech/band_powers.h"

#include <cmath>

namespace colloquo {

BandAnalyzer::BandAnalyzer() {
  for (size_t i = 0; i < kBandWindow; ++i) {
    hann_[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(kBandWindow));
    // Reverses the nine bits of i: 1 becomes 256, 3 becomes 384. This needs kBandWindow to be a
    // power of two.
    size_t r = 0, v = i;
    for (size_t bit = 1; bit < kBandWindow; bit <<= 1) {
      r = (r << 1) | (v & 1);
      v >>= 1;
    }
    reversed_[i] = r;
  }
  for (size_t i = 0; i < kBandWindow / 2; ++i) {
    twiddle_[i] = std::polar(1.0, -2.0 * M_PI * double(i) / double(kBandWindow));
  }
  const double bin_hertz = 16000.0 / kBandWindow;
  for (size_t b = 0; b < kBands; ++b) {
    // Bins are 31.25 Hz apart, so 125 to 250 Hz is bins 4 to 7; the end is exclusive, and
    // neighbouring bands share no bin.
    first_bin_[b] = static_cast<size_t>(std::lround(kBandEdgesHertz[b] / bin_hertz));
    last_bin_[b] = static_cast<size_t>(std::lround(kBandEdgesHertz[b + 1] / bin_hertz));
  }
}

BandPowers BandAnalyzer::at(const int16_t* samples, size_t count, long long hop,
                            long long start) const {
  // Signed, since early windows begin before the samples: with start 0, hop 0 covers -176 to 335.
  const long long first = start + hop * static_cast<long long>(kBandHop) +
                          static_cast<long long>(kBandHop / 2) -
                          static_cast<long long>(kBandWindow / 2);
  std::array<std::complex<double>, kBandWindow> x;
  for (size_t i = 0; i < kBandWindow; ++i) {
    const long long at = first + static_cast<long long>(i);
    const double v = (at >= 0 && at < static_cast<long long>(count)) ? samples[at] : 0.0;
    // Storing in bit-reversed order lets the butterflies below work in place and leave x in bin
    // order.
    x[reversed_[i]] = v * hann_[i];
  }
  for (size_t size = 2; size <= kBandWindow; size *= 2) {
    const size_t half = size / 2;
    const size_t step = kBandWindow / size;
    for (size_t base = 0; base < kBandWindow; base += size) {
      for (size_t k = 0; k < half; ++k) {
        const std::complex<double> t = twiddle_[k * step] * x[base + k + half];
        x[base + k + half] = x[base + k] - t;
        x[base + k] += t;
      }
    }
  }
  BandPowers power{};
  for (size_t b = 0; b < kBands; ++b) {
    for (size_t bin = first_bin_[b]; bin < last_bin_[b]; ++bin) power[b] += std::norm(x[bin]);
  }
  return power;
}

std::vector<BandPowers> bandPowers(const int16_t* samples, size_t count) {
  const BandAnalyzer analyzer;
  // Rounds up, so 161 samples make two hops.
  const size_t hops = (count + kBandHop - 1) / kBandHop;
  std::vector<BandPowers> powers(hops);
  for (size_t h = 0; h < hops; ++h) {
    powers[h] = analyzer.at(samples, count, static_cast<long long>(h));
  }
  return powers;
}

}  // namespace colloquo
