// Slices of a source end at a quiet moment near their planned end, so no
// word is cut in two.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_framework.h"
#include "testutil/test_util.h"
#include "speech/recognition.h"
#include "speech/speech_recognizer.h"
#include "speech/speech_regions.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
constexpr size_t kRate = kSpeechSampleRate;

TEST(QuietestCut, FindsTheQuietestMomentAfterTheStart) {
  // 10 s of steady sound with quiet gaps; the cut is searched from 4 s on.
  struct Case {
    std::string label;
    std::vector<std::pair<double, double>> gaps;  // seconds of near silence
    double cut;                                  // seconds
  };
  const std::vector<Case> cases = {
      {"the middle of a gap", {{6.0, 6.4}}, 6.2},
      {"the quieter of two gaps wins", {{5.0, 5.4}, {7.0, 7.6}}, 7.3},
      {"a gap before the start is not looked at", {{2.0, 3.0}}, -1},
      {"no gap: somewhere in the sound, never past the end", {}, -1},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> samples(10 * kRate);
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<int16_t>(i % 40 < 20 ? 3000 : -3000);
    }
    double depth = 10.0;
    for (const auto& [from, to] : c.gaps) {
      for (size_t i = size_t(from * kRate); i < size_t(to * kRate); ++i) {
        samples[i] = static_cast<int16_t>(samples[i] / depth);
      }
      depth *= 10;  // later gaps are quieter
    }
    const size_t cut = quietestCut(samples.data(), samples.size(), 4 * kRate);
    EXPECT_GE(cut, 4 * kRate) << c.label;
    EXPECT_LE(cut, samples.size()) << c.label;
    if (c.cut >= 0) {
      EXPECT_NEAR(double(cut) / kRate, c.cut, 0.02) << c.label;
    }
  }
  std::vector<int16_t> silence(2 * kRate, 0);
  EXPECT_EQ(quietestCut(silence.data(), silence.size(), 0), silence.size()) << "silence: the end";
  EXPECT_EQ(quietestCut(silence.data(), silence.size(), silence.size() - 100), silence.size());
  EXPECT_EQ(quietestCut(silence.data(), silence.size(), silence.size() + 5), silence.size());
}

// "go forward ten meters" spoken from 44.0 s to about 46.5 s of a 50-s
// source: cut at 45 s it would be two halves in two slices.
TEST(SlowSliceBoundary, AWordAcrossTheSliceMarkIsWholeInExactlyOneSegment) {
  const char* model = "/usr/share/pocketsphinx/model/en-us/en-us/mdef";
  const char* speech = "/usr/share/pocketsphinx/test/data/goforward.raw";
  if (!fs::exists(model) || !fs::exists(speech))
    GTEST_SKIP() << "PocketSphinx English model or test data not installed";
  // The utterance's first word starts about 0.45 s into the recording.
  const std::string source = testing::mediaFixture(
      "goforward-across-45s.wav",
      {"-f", "s16le", "-ar", "16000", "-ac", "1", "-i", speech, "-f", "lavfi", "-i",
       "anoisesrc=color=pink:amplitude=0.002:seed=9:sample_rate=16000:duration=50",
       "-filter_complex", "[0]adelay=43550:all=1[s];[s][1]amix=inputs=2:normalize=0:duration=longest",
       "-c:a", "pcm_s16le"});
  std::unique_ptr<MediaFramework> media = newFFmpegMediaFramework();
  testing::TempDir home;
  std::unique_ptr<SpeechService> service = newPocketSphinxSpeechService(home / "data");
  std::unique_ptr<SpeechRecognizer> recognizer = service->recognizer("en-US");
  MediaAsset asset = media->open(source);
  for (size_t workers : {1u, 2u}) {
    SliceWork work;
    work.first = recognizer.get();
    work.more = [&] { return service->recognizer("en-US"); };
    work.workers = workers;
    // A busy machine must not fail the test by the slice time-out.
    work.limits.timeoutSeconds = 900;
    std::vector<std::vector<Segment>> found = recognizeInSlices(
        *media, {SpeechSource{asset.audioTracks.at(0), TimeRange{0, 50}}}, work);
    ASSERT_EQ(found.size(), 1u);
    std::string lines;
    for (const Segment& segment : found[0]) lines += "[" + std::to_string(segment.seconds) + "] " + segment.text + "\n";
    ASSERT_EQ(found[0].size(), 1u) << lines;
    EXPECT_EQ(found[0][0].text, "go forward ten meters");
    // On the source's time line.
    EXPECT_NEAR(found[0][0].seconds, 44.0, 0.3);
  }
}

}  // namespace
}  // namespace colloquo
