// Short-time band powers of 16 kHz audio: 32 ms Hann windows, one every
// 10 ms and centred on it, summed into bands from 125 Hz to 7 kHz. Shared by
// the speech-region and crosstalk analyses.
#ifndef COLLOQUO_SPEECH_BAND_POWERS_H_
#define COLLOQUO_SPEECH_BAND_POWERS_H_

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace colloquo {

inline constexpr size_t kBandHop = 160;     // 10 ms
inline constexpr size_t kBandWindow = 512;  // 32 ms
inline constexpr std::array<double, 19> kBandEdgesHertz = {
    125, 250, 375, 500, 625, 750, 875, 1000, 1250, 1500, 1750, 2000, 2500, 3000, 3500, 4000,
    5000, 6000, 7000};
inline constexpr size_t kBands = kBandEdgesHertz.size() - 1;
using BandPowers = std::array<double, kBands>;

class BandAnalyzer {
 public:
  BandAnalyzer();
  // The band powers of the window centred on hop `hop` of `samples`, whose
  // sample 0 is sample `start` of the stretch the hops count in (audio
  // outside [0, count) is silence).
  BandPowers at(const int16_t* samples, size_t count, long long hop, long long start = 0) const;

 private:
  std::array<double, kBandWindow> hann_;
  std::array<std::complex<double>, kBandWindow / 2> twiddle_;
  std::array<size_t, kBandWindow> reversed_;
  std::array<size_t, kBands> first_bin_;
  std::array<size_t, kBands> last_bin_;
};

// The band powers of every hop of `samples`.
std::vector<BandPowers> bandPowers(const int16_t* samples, size_t count);

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_BAND_POWERS_H_
