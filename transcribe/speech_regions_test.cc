/*
 * Runs speechRegions over synthetic audio and compares the regions found, written as seconds, with
 * the expected text. audio() lays loud tones over faint noise that is the same on every run, and
 * describe() turns sample ranges into short strings.
 */
#include "transcribe/speech_regions.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    // Values run from -30 to 30, a level of about 25 dB, so the sound threshold lands near 37; the
    // tones reach about 75. The cast to int comes before the subtraction, which would wrap in
    // unsigned arithmetic.
    samples[i] = static_cast<int16_t>(static_cast<int>((noise >> 16) % 61) - 30);
  }
  for (const auto& [start, end] : tones) {
    // The tone replaces the noise. Nothing checks the bounds here, so a stretch must end within
    // `seconds`.
    for (size_t i = static_cast<size_t>(start * kRate); i < static_cast<size_t>(end * kRate); ++i)
      samples[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 300 * double(i) / kRate));
  }
  return samples;
}

std::string describe(const std::vector<SampleRange>& regions) {
  std::string text;
  for (const SampleRange& r : regions) {
    char item[64];
    // Two decimals are enough: region edges fall on 10 ms frames, except where the audio itself
    // ends.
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
  // For the tone from 2 to 3 s, frames 200 to 299 are loud; 25 frames before and 40 after give 175
  // to 340, or 1.75 to 3.40 s. In the edge and steady cases the floor is itself a tone level, and
  // only the 50 dB cap on the threshold lets the tone count as sound.
  const std::vector<Case> cases = {
      {"noise only", 5, {}, ""},
      {"one sound, margins 0.25 s before and 0.4 s after", 5, {{2.0, 3.0}}, "[1.75 3.40)"},
      {"margins end at the edges", 3, {{0.1, 2.9}}, "[0.00 3.00)"},
      {"a 0.8-s pause stays inside", 6, {{1.0, 2.0}, {2.8, 3.5}}, "[0.75 3.90)"},
      {"a 2-s pause splits", 8, {{1.0, 2.0}, {4.0, 5.0}}, "[0.75 2.40)[3.75 5.40)"},
      {"a 30-ms click is no sound", 5, {{2.0, 2.03}}, ""},
      {"steady loud sound throughout is never silence", 4, {{0.0, 4.0}}, "[0.00 4.00)"},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> samples = audio(c.seconds, c.tones);
    EXPECT_EQ(describe(speechRegions(samples.data(), samples.size())), c.regions) << c.label;
  }
  std::vector<int16_t> silence(kRate * 3, 0);
  EXPECT_TRUE(speechRegions(silence.data(), silence.size()).empty()) << "digital silence";
  EXPECT_TRUE(speechRegions(nullptr, 0).empty());
}

}  // namespace
}  // namespace colloquo
