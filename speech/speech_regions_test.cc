#include "speech/speech_regions.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/test_util.h"

namespace colloquo {
namespace {

constexpr size_t kRate = 16000;

// `seconds` of faint noise with tones of amplitude 8000 over the given
// [start, end) stretches.
std::vector<int16_t> audio(double seconds, const std::vector<std::pair<double, double>>& tones) {
  std::vector<int16_t> samples(static_cast<size_t>(seconds * kRate));
  unsigned noise = 12345;
  for (size_t i = 0; i < samples.size(); ++i) {
    noise = noise * 1103515245u + 12345u;
    samples[i] = static_cast<int16_t>(static_cast<int>((noise >> 16) % 61) - 30);
  }
  for (const auto& [start, end] : tones) {
    for (size_t i = static_cast<size_t>(start * kRate); i < static_cast<size_t>(end * kRate); ++i)
      samples[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 300 * double(i) / kRate));
  }
  return samples;
}

std::string describe(const std::vector<SampleRange>& regions) {
  std::string text;
  for (const SampleRange& r : regions) {
    char item[64];
    std::snprintf(item, sizeof item, "[%.2f %.2f)", double(r.begin) / kRate, double(r.end) / kRate);
    text += item;
  }
  return text;
}

TEST(SpeechRegions, SoundWithMarginsAndShortPausesKept) {
  struct Case {
    std::string label;
    double seconds;
    std::vector<std::pair<double, double>> tones;
    std::string regions;
  };
  const std::vector<Case> cases = {
      {"noise only", 5, {}, ""},
      {"one sound, margins 0.25 s before and 0.4 s after", 5, {{2.0, 3.0}}, "[1.75 3.40)"},
      {"margins end at the edges", 3, {{0.1, 1.2}, {1.8, 2.9}}, "[0.00 3.00)"},
      {"a 0.8-s pause stays inside", 6, {{1.0, 2.0}, {2.8, 3.5}}, "[0.75 3.90)"},
      {"a 2-s pause splits", 8, {{1.0, 2.0}, {4.0, 5.0}}, "[0.75 2.40)[3.75 5.40)"},
      {"a 30-ms click is no sound", 5, {{2.0, 2.03}}, ""},
      {"a steady loud hum throughout is no speech", 4, {{0.0, 4.0}}, ""},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> samples = audio(c.seconds, c.tones);
    EXPECT_EQ(describe(speechRegions(samples.data(), samples.size())), c.regions) << c.label;
  }
  std::vector<int16_t> silence(kRate * 3, 0);
  EXPECT_TRUE(speechRegions(silence.data(), silence.size()).empty()) << "digital silence";
  EXPECT_TRUE(speechRegions(nullptr, 0).empty());
}

// 16-bit samples of a fixture made by ffmpeg as raw 16 kHz mono audio.
std::vector<int16_t> rawFixture(const std::string& name, std::vector<std::string> args) {
  args.insert(args.end(), {"-ar", "16000", "-ac", "1", "-f", "s16le"});
  std::string bytes = testing::readFile(testing::mediaFixture(name, args));
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Loud steady noise (a fan, a street) is no speech however loud; speech
// over the same noise at 0 and +10 dB is still found.
TEST(SpeechRegions, SteadyNoiseIsNoSpeechButSpeechOverItIs) {
  const std::string speech =
      "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav";
  ASSERT_TRUE(std::filesystem::exists(speech)) << "pocketsphinx-testdata is not installed";
  // The clip (7.1 s, -24.4 dB RMS) at 1.5 s into 10 s of noise; the noise's
  // own level is about -20 dBFS at volume 0 dB.
  struct Case {
    std::string noise;  // anoisesrc colour or a hum
    int snr;            // decibels of speech over the noise; no speech when absent
    bool speaks;
  };
  const std::vector<Case> cases = {
      {"pink", 0, false},  {"brown", 0, false}, {"white", 0, false},
      {"pink", 0, true},   {"pink", 10, true},  {"brown", 0, true},
      {"brown", 10, true}, {"white", 10, true},
  };
  for (const Case& c : cases) {
    std::string label = c.noise + (c.speaks ? " with speech at " + std::to_string(c.snr) + " dB" : "");
    SCOPED_TRACE(label);
    std::string source = "anoisesrc=color=" + c.noise + ":amplitude=0.5:seed=5:sample_rate=16000:duration=10";
    std::string volume = std::to_string(-4 - c.snr);
    std::vector<std::string> args = {"-f", "lavfi", "-i", source};
    if (c.speaks) {
      args.insert(args.end(), {"-i", speech, "-filter_complex",
                               "[0]volume=" + volume + "dB[n];[1]aresample=16000,adelay=1500:all=1[s];"
                               "[n][s]amix=inputs=2:normalize=0:duration=first"});
    }
    std::vector<int16_t> samples = rawFixture(
        "noise-" + c.noise + (c.speaks ? "-speech-" + std::to_string(c.snr) : "") + ".raw", args);
    ASSERT_EQ(samples.size(), 10 * kRate);
    std::vector<SampleRange> regions = speechRegions(samples.data(), samples.size());
    if (!c.speaks) {
      EXPECT_EQ(describe(regions), "");
      continue;
    }
    // The clip's words run from about 1.9 s to 8.3 s.
    double covered = 0;
    for (const SampleRange& r : regions) {
      covered += std::max(0.0, std::min(8.3, double(r.end) / kRate) -
                                   std::max(1.9, double(r.begin) / kRate));
    }
    EXPECT_GE(covered, 0.95 * (8.3 - 1.9)) << describe(regions);
  }
}

}  // namespace
}  // namespace colloquo
