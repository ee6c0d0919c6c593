// The second pass of recognizeInSlices with stand-in recognizers and a
// stand-in adaptation: which sources get it, what the adaptation is given,
// what a failure keeps, and that the result does not depend on the workers.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "media/media_framework.h"
#include "speech/recognition.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::mediaFixture;
using testing::TempDir;

std::string describe(const std::vector<Segment>& segments) {
  std::string text;
  for (const Segment& s : segments) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", s.seconds);
    text += std::string("[") + seconds + " " + s.text + "]";
  }
  return text;
}

// Says, for every second of its request, one one-second word naming the
// model it was made with ("stock" or the adapted model's folder), so the
// output shows which model recognized each slice and how much speech the
// first pass found.
// The recognizers alive at once, and the most there were.
struct LiveRecognizers {
  std::mutex lock;
  int now = 0;
  int most = 0;
};

class ModelNamingRecognizer : public SpeechRecognizer {
 public:
  ModelNamingRecognizer(std::string model, bool loads, LiveRecognizers* live = nullptr)
      : model_(std::move(model)), loads_(loads), live_(live) {
    if (live_ == nullptr) return;
    std::lock_guard<std::mutex> lock(live_->lock);
    live_->most = std::max(live_->most, ++live_->now);
  }
  ~ModelNamingRecognizer() override {
    if (live_ == nullptr) return;
    std::lock_guard<std::mutex> lock(live_->lock);
    --live_->now;
  }
  std::vector<WordSegment> recognize(std::span<const int16_t> samples, Deadline&,
                                     const CancelFlag&) override {
    if (!loads_) throw PlatformError("model", "the speech model could not be loaded");
    std::vector<WordSegment> words;
    const size_t seconds = samples.size() / kSpeechSampleRate;
    for (size_t i = 0; i < seconds; ++i) {
      words.push_back(WordSegment{model_, static_cast<double>(i), 1.0});
    }
    return words;
  }

 private:
  const std::string model_;
  const bool loads_;
  LiveRecognizers* const live_;
};

// What the stand-in adaptation was asked.
struct AdaptationCall {
  AdaptationMethod method;
  size_t pieces = 0;
  size_t samples = 0;  // over all pieces
  size_t words = 0;
};

// A source long enough for MLLR and too short for MAP (the stand-in
// recognizer hears words all through a source).
const std::string kMllrLength =
    std::to_string(static_cast<int>((kMllrFromSpeechSeconds + kMapFromSpeechSeconds) / 2));
static_assert(kMapFromSpeechSeconds - kMllrFromSpeechSeconds >= 4);
// The sources meant for MAP below are 160 s and more.
static_assert(kMapFromSpeechSeconds <= 150);

class SecondPassTest : public ::testing::Test {
 protected:
  SecondPassTest() : media_(newFFmpegMediaFramework()) {}

  SpeechSource silence(const std::string& seconds) {
    std::string path = mediaFixture("second-pass-silence-" + seconds + ".wav",
                                    {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t",
                                     seconds, "-c:a", "pcm_s16le"});
    MediaAsset asset = media_->open(path);
    return SpeechSource{asset.audioTracks.at(0), TimeRange{0, std::stod(seconds)}};
  }

  // Runs two sources with `workers` workers; `adapt` stands for the
  // adaptation, and adapted models whose folder is in `unloadable` do not
  // load.
  std::vector<std::vector<Segment>> run(
      const std::vector<SpeechSource>& sources, size_t workers,
      std::function<AdaptedModel(size_t, AdaptationMethod)> adapt,
      std::vector<std::string> unloadable = {}) {
    ModelNamingRecognizer first("stock", true);
    SliceWork work;
    work.first = &first;
    // The recognizers the run makes itself are counted; the caller's is not.
    work.more = [this] { return std::make_unique<ModelNamingRecognizer>("stock", true, &live_); };
    work.workers = workers;
    work.warn = [this](const std::string& line) { warnings_.push_back(line); };
    SecondPass second;
    second.adapt = [&, adapt](size_t source, const std::vector<AdaptationPiece>& pieces,
                              AdaptationMethod method, const CancelFlag&) {
      AdaptationCall call{method};
      for (const AdaptationPiece& piece : pieces) {
        ++call.pieces;
        call.samples += piece.samples().size();
        call.words += piece.words.size();
      }
      {
        std::lock_guard<std::mutex> lock(calls_lock_);
        calls_[source].push_back(call);
      }
      return adapt(source, method);
    };
    second.recognizer = [this, unloadable](const AdaptedModel& model) {
      bool loads = std::find(unloadable.begin(), unloadable.end(), model.acoustic) ==
                   unloadable.end();
      if (!loads) throw speechUnavailableError();
      return std::make_unique<ModelNamingRecognizer>(model.acoustic, loads, &live_);
    };
    second.names = {"the system audio", "the microphone audio"};
    second.folder = folder_.path();
    work.second = second;
    return recognizeInSlices(*media_, sources, work);
  }

  static AdaptedModel modelFor(size_t source, AdaptationMethod method) {
    return AdaptedModel{method,
                        "voice" + std::to_string(source) +
                            (method == AdaptationMethod::kMap ? "-map" : "-mllr"),
                        ""};
  }

  // The distinct words of a source's segments, in order of first use.
  static std::string wordsIn(const std::vector<Segment>& segments) {
    std::string seen;
    for (const Segment& s : segments) {
      const std::string word = s.text.substr(0, s.text.find(' '));
      if (seen.find(word) == std::string::npos) seen += (seen.empty() ? "" : " ") + word;
    }
    return seen;
  }

  std::unique_ptr<MediaFramework> media_;
  TempDir folder_;
  std::vector<std::string> warnings_;
  std::mutex calls_lock_;
  std::map<size_t, std::vector<AdaptationCall>> calls_;
  LiveRecognizers live_;
};

// A source with enough recognized speech is adapted once, from all of its
// slices' first-pass words, by MAP or, with less speech, by MLLR, and
// recognized again; one below the threshold keeps its first pass.
TEST_F(SecondPassTest, AdaptsEachSourceWithEnoughSpeechAndRecognizesItAgain) {
  const std::string below = std::to_string(static_cast<int>(kMllrFromSpeechSeconds) - 5);
  const std::string map_length = "160";
  auto by_source = run({silence(map_length), silence(below)}, 3, modelFor);
  ASSERT_EQ(by_source.size(), 2u);
  EXPECT_EQ(wordsIn(by_source[0]), "voice0-map");
  EXPECT_EQ(wordsIn(by_source[1]), "stock");
  ASSERT_EQ(calls_.size(), 1u);
  ASSERT_EQ(calls_[0].size(), 1u);
  const AdaptationCall& call = calls_[0][0];
  EXPECT_EQ(call.method, AdaptationMethod::kMap);
  EXPECT_EQ(call.pieces, 4u);  // 160 s in 45-second slices
  EXPECT_EQ(call.samples, static_cast<size_t>(std::stoi(map_length)) * kSpeechSampleRate);
  EXPECT_GE(call.words, kMapFromSpeechSeconds);
  EXPECT_TRUE(warnings_.empty());
  // The slices that waited for the adapted pass are gone.
  EXPECT_TRUE(fs::is_empty(folder_.path()));

  calls_.clear();
  by_source = run({silence(kMllrLength), silence(kMllrLength)}, 2, modelFor);
  EXPECT_EQ(wordsIn(by_source[0]), "voice0-mllr");
  EXPECT_EQ(wordsIn(by_source[1]), "voice1-mllr");
  for (size_t source : {0u, 1u}) {
    ASSERT_EQ(calls_[source].size(), 1u);
    EXPECT_EQ(calls_[source][0].method, AdaptationMethod::kMllr);
  }
}

TEST_F(SecondPassTest, TheResultIsTheSameForAnyNumberOfWorkers) {
  const std::vector<SpeechSource> sources = {silence("160"), silence(kMllrLength)};
  const auto one = run(sources, 1, modelFor);
  for (size_t workers : {2u, 8u}) {
    const auto many = run(sources, workers, modelFor);
    ASSERT_EQ(many.size(), one.size());
    for (size_t s = 0; s < one.size(); ++s) {
      EXPECT_EQ(describe(many[s]), describe(one[s])) << workers << " workers, source " << s;
    }
  }
  EXPECT_EQ(wordsIn(one[0]), "voice0-map");
  EXPECT_EQ(wordsIn(one[1]), "voice1-mllr");
}

// A decoder holds its models in memory, so a worker keeps only the one it is
// using: moving from the first pass to a source's adapted model, or from one
// source's to the other's, frees the decoder before the next is loaded. The caller's first-pass recognizer is
// the caller's to keep.
TEST_F(SecondPassTest, EachWorkerHoldsOneDecoderAtATime) {
  const std::vector<SpeechSource> sources = {silence("160"), silence("160")};
  for (size_t workers : {1u, 2u, 3u}) {
    live_.most = 0;
    const auto by_source = run(sources, workers, modelFor);
    EXPECT_EQ(wordsIn(by_source[0]), "voice0-map");
    EXPECT_EQ(wordsIn(by_source[1]), "voice1-map");
    EXPECT_LE(live_.most, static_cast<int>(workers)) << workers << " workers";
    EXPECT_EQ(live_.now, 0);
  }
}

// An adaptation that fails, or makes a model that does not load, leaves its
// source with the first pass and one warning; the other source goes on.
TEST_F(SecondPassTest, AFailedAdaptationKeepsTheFirstPassWithOneWarning) {
  const std::vector<SpeechSource> sources = {silence("100"), silence(kMllrLength)};
  struct Case {
    const char* name;
    std::function<AdaptedModel(size_t, AdaptationMethod)> adapt;
    std::vector<std::string> unloadable;
    std::string warning;
  };
  const Case cases[] = {
      {"a program fails",
       [](size_t source, AdaptationMethod method) {
         if (source == 0) throw AdaptationFailed("bw failed (status 1): no features");
         return modelFor(source, method);
       },
       {},
       "Speaker adaptation of the system audio did not work (bw failed (status 1): no "
       "features); it keeps the words of the first pass."},
      {"a broken model is refused",
       [](size_t source, AdaptationMethod method) {
         if (source == 0) throw AdaptationFailed("means: the model holds values that are not numbers");
         return modelFor(source, method);
       },
       {},
       "Speaker adaptation of the system audio did not work (means: the model holds values "
       "that are not numbers); it keeps the words of the first pass."},
      {"any other error",
       [](size_t source, AdaptationMethod method) {
         if (source == 0) throw PlatformError("/tmp/x/features", "No space left on device");
         return modelFor(source, method);
       },
       {},
       "Speaker adaptation of the system audio did not work (/tmp/x/features: No space left on "
       "device); it keeps the words of the first pass."},
      {"the model does not load", modelFor, {"voice0-map"},
       "Speaker adaptation of the system audio did not work (the adapted model could not be "
       "loaded); it keeps the words of the first pass."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    warnings_.clear();
    for (size_t workers : {1u, 4u}) {
      auto by_source = run(sources, workers, c.adapt, c.unloadable);
      EXPECT_EQ(wordsIn(by_source[0]), "stock");
      EXPECT_EQ(wordsIn(by_source[1]), "voice1-mllr");
    }
    EXPECT_EQ(warnings_, std::vector<std::string>(2, c.warning));
    EXPECT_TRUE(fs::is_empty(folder_.path()));
  }
}

}  // namespace
}  // namespace colloquo
