#include "transcribe/recognition.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "media/media_framework.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::mediaFixture;
using testing::TempDir;

constexpr const char* kTimeoutMessage =
    "Apple speech recognition timed out on a 45-second slice; no partial transcript was cached.";

struct Word {
  const char* text;
  double start;
  double duration;
};

std::vector<WordSegment> wordsOf(const std::vector<Word>& words) {
  std::vector<WordSegment> segments;
  for (const Word& w : words) segments.push_back(WordSegment{w.text, w.start, w.duration});
  return segments;
}

RecognitionResult finalResult(const std::vector<Word>& words) {
  RecognitionResult result;
  result.isFinal = true;
  result.segments = wordsOf(words);
  return result;
}

std::string describe(const std::vector<Segment>& segments) {
  std::string text;
  for (const Segment& s : segments) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", s.seconds);
    text += std::string("[") + seconds + " " + s.text + (s.speaker ? " speaker" : "") + "]";
  }
  return text;
}

// ---------------------------------------------------------------------------
// Phrases

TEST(SpeechRecognition, GroupsWordsIntoPhrases) {
  struct Case {
    std::string label;
    std::vector<Word> words;
    double offset;
    std::string phrases;
  };
  std::vector<Word> steady;  // a word every 0.5 s for 20 s, no pauses
  static std::vector<std::string> names;
  names.clear();
  for (int i = 0; i < 40; ++i) names.push_back("w" + std::to_string(i));
  for (int i = 0; i < 40; ++i) steady.push_back({names[i].c_str(), i * 0.5, 0.5});
  std::string steady_phrases;
  for (int group = 0; group < 3; ++group) {
    std::string text;
    for (int i = group * 16; i < std::min(40, group * 16 + 16); ++i)
      text += (text.empty() ? "" : " ") + names[i];
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", group * 8.0);
    steady_phrases += std::string("[") + seconds + " " + text + "]";
  }
  const std::vector<Case> cases = {
      {"no words", {}, 0, ""},
      {"one word", {{"hello", 2.0, 0.3}}, 0, "[2.000 hello]"},
      {"gap of 1.3 s breaks", {{"a", 0.0, 0.4}, {"b", 0.5, 0.4}, {"c", 2.2, 0.4}}, 0,
       "[0.000 a b][2.200 c]"},
      {"gap of exactly 1.2 s keeps", {{"a", 0.0, 0.41}, {"b", 1.61, 0.3}}, 0, "[0.000 a b]"},
      {"gap of 1.21 s breaks", {{"a", 0.0, 0.4}, {"b", 1.61, 0.3}}, 0, "[0.000 a][1.610 b]"},
      {"offset added", {{"a", 0.0, 0.4}, {"b", 0.5, 0.4}, {"c", 2.2, 0.4}}, 90.0,
       "[90.000 a b][92.200 c]"},
      {"third slice", {{"hello", 3.5, 0.4}}, 90.0, "[93.500 hello]"},
      {"span reaching 8 s breaks", {{"a", 0.01, 1.0}, {"b", 1.0, 7.0}, {"c", 8.01, 0.5}}, 0,
       "[0.010 a b][8.010 c]"},
      {"span under 8 s keeps", {{"a", 0.0, 1.0}, {"b", 1.0, 6.9}, {"c", 7.99, 0.5}}, 0,
       "[0.000 a b c]"},
      {"20 s without pauses", steady, 0, steady_phrases},
      {"separate characters joined by spaces", {{"你", 0.0, 0.2}, {"好", 0.2, 0.2}}, 0,
       "[0.000 你 好]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(phrasesFromWords(wordsOf(c.words), c.offset)), c.phrases) << c.label;
  }
}

// ---------------------------------------------------------------------------
// Permission

class FixedPermission : public SpeechService {
 public:
  explicit FixedPermission(SpeechAuthorizationStatus status) : status_(status) {}
  std::unique_ptr<SpeechRecognizer> recognizerForLocale(const std::string&) override {
    return nullptr;
  }
  SpeechAuthorizationStatus requestAuthorization() override { return status_; }

 private:
  SpeechAuthorizationStatus status_;
};

TEST(SpeechRecognition, OnlyAuthorizedPermissionPasses) {
  const std::string denied =
      "Speech permission denied or restricted. Allow this CLI/terminal in System Settings > "
      "Privacy & Security > Speech Recognition, then retry.";
  struct Case {
    SpeechAuthorizationStatus status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {SpeechAuthorizationStatus::kAuthorized, ""},
      {SpeechAuthorizationStatus::kDenied, denied},
      {SpeechAuthorizationStatus::kRestricted, denied},
      {SpeechAuthorizationStatus::kNotDetermined, denied},
  };
  for (const Case& c : cases) {
    FixedPermission service(c.status);
    std::string error;
    try {
      authorizeSpeech(service);
    } catch (const CLIError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << static_cast<int>(c.status);
  }
}

// ---------------------------------------------------------------------------
// One slice: exactly-once completion

class CountingTask : public RecognitionTask {
 public:
  void cancel() override { ++cancels; }
  std::atomic<int> cancels{0};
};

// A stand-in recognizer whose behaviour per request is a script. Threads the
// script starts are joined when the recognizer goes away.
class ScriptedRecognizer : public SpeechRecognizer {
 public:
  using Script = std::function<void(const std::string& path, RecognitionHandler handler,
                                    ScriptedRecognizer& self)>;
  explicit ScriptedRecognizer(Script script) : script_(std::move(script)) {}
  ~ScriptedRecognizer() override {
    for (std::thread& t : threads) t.join();
  }

  bool supportsOnDeviceRecognition() const override { return true; }
  bool isAvailable() const override { return true; }
  std::shared_ptr<RecognitionTask> recognitionTask(const std::string& path,
                                                   RecognitionHandler handler) override {
    auto task = std::make_shared<CountingTask>();
    tasks.push_back(task);
    paths.push_back(path);
    script_(path, std::move(handler), *this);
    return task;
  }

  void later(std::function<void()> work) { threads.emplace_back(std::move(work)); }

  std::vector<std::shared_ptr<CountingTask>> tasks;
  std::vector<std::string> paths;
  std::vector<std::thread> threads;

 private:
  Script script_;
};

struct Outcome {
  std::string segments;
  std::string error;
};

Outcome recognizeOutcome(SpeechRecognizer& recognizer, double offset, double timeout = 30.0) {
  RecognitionLimits limits;
  limits.timeoutSeconds = timeout;
  Outcome outcome;
  try {
    outcome.segments = describe(recognize("/slices/slice.m4a", recognizer, offset, limits));
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

TEST(SpeechRecognition, SliceOutcomeFollowsTheFirstDecisiveReport) {
  const RecognitionResult words = finalResult({{"hello", 0.5, 0.4}, {"there", 1.0, 0.4}});
  RecognitionResult partial = finalResult({{"hel", 0.5, 0.3}});
  partial.isFinal = false;
  const RecognitionError no_speech{"kAFAssistantErrorDomain", 1110, "No speech detected"};
  const RecognitionError other_code{"kAFAssistantErrorDomain", 1101, "Audio engine failed."};
  const RecognitionError blank{"colloquo.speech", 7, ""};
  struct Case {
    std::string label;
    std::function<void(RecognitionHandler&)> report;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"final result", [&](RecognitionHandler& h) { h(&words, nullptr); },
       {"[10.500 hello there]", ""}},
      {"partial then final",
       [&](RecognitionHandler& h) {
         h(&partial, nullptr);
         h(nullptr, nullptr);
         h(&words, nullptr);
       },
       {"[10.500 hello there]", ""}},
      {"final result with an error attached", [&](RecognitionHandler& h) { h(&words, &other_code); },
       {"[10.500 hello there]", ""}},
      {"empty final result", [&](RecognitionHandler& h) {
         RecognitionResult empty = finalResult({});
         h(&empty, nullptr);
       },
       {"", ""}},
      {"no speech", [&](RecognitionHandler& h) { h(nullptr, &no_speech); }, {"", ""}},
      {"same domain, other code", [&](RecognitionHandler& h) { h(nullptr, &other_code); },
       {"", "Audio engine failed."}},
      {"error without description", [&](RecognitionHandler& h) { h(nullptr, &blank); },
       {"", "Speech recognition failed (colloquo.speech error 7)."}},
      {"error then result", [&](RecognitionHandler& h) {
         h(nullptr, &other_code);
         h(&words, nullptr);
       },
       {"", "Audio engine failed."}},
  };
  for (const Case& c : cases) {
    ScriptedRecognizer recognizer([&](const std::string&, RecognitionHandler handler,
                                      ScriptedRecognizer& self) {
      self.later([&c, handler]() mutable { c.report(handler); });
    });
    Outcome outcome = recognizeOutcome(recognizer, 10.0);
    EXPECT_EQ(outcome.segments, c.expected.segments) << c.label;
    EXPECT_EQ(outcome.error, c.expected.error) << c.label;
    ASSERT_EQ(recognizer.tasks.size(), 1u) << c.label;
    ASSERT_EQ(recognizer.paths.front(), "/slices/slice.m4a") << c.label;
    // Joined here, so the count below is final.
    for (std::thread& t : recognizer.threads) t.join();
    recognizer.threads.clear();
    EXPECT_EQ(recognizer.tasks.front()->cancels.load(), 1) << c.label << ": task cancelled once";
  }
}

TEST(SpeechRecognition, SilentRecognizerTimesOutAndItsTaskIsCancelled) {
  ScriptedRecognizer recognizer([](const std::string&, RecognitionHandler, ScriptedRecognizer&) {});
  Outcome outcome = recognizeOutcome(recognizer, 0.0, 0.2);
  EXPECT_EQ(outcome.error, kTimeoutMessage);
  ASSERT_EQ(recognizer.tasks.size(), 1u);
  EXPECT_EQ(recognizer.tasks.front()->cancels.load(), 1);
}

TEST(SpeechRecognition, ReportAfterTheTimeOutChangesNothing) {
  const RecognitionResult words = finalResult({{"late", 0.0, 0.4}});
  std::atomic<bool> reported{false};
  {
    ScriptedRecognizer recognizer([&](const std::string&, RecognitionHandler handler,
                                      ScriptedRecognizer& self) {
      self.later([&, handler] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        handler(&words, nullptr);
        const RecognitionError error{"x", 1, "late error"};
        handler(nullptr, &error);
        reported = true;
      });
    });
    Outcome outcome = recognizeOutcome(recognizer, 0.0, 0.1);
    EXPECT_EQ(outcome.error, kTimeoutMessage);
    EXPECT_EQ(outcome.segments, "");
  }  // joins the late reporter: its calls ran on a completed slice
  EXPECT_TRUE(reported.load());
}

TEST(SpeechRecognition, TaskAttachedAfterCompletionIsCancelled) {
  // The recognizer reports before it has even returned the task.
  const RecognitionResult words = finalResult({{"quick", 0.0, 0.4}});
  ScriptedRecognizer recognizer([&](const std::string&, RecognitionHandler handler,
                                    ScriptedRecognizer&) { handler(&words, nullptr); });
  Outcome outcome = recognizeOutcome(recognizer, 45.0);
  EXPECT_EQ(outcome.segments, "[45.000 quick]");
  EXPECT_EQ(recognizer.tasks.front()->cancels.load(), 1);
}

TEST(SpeechRecognition, RacingReportsCompleteTheSliceExactlyOnce) {
  // Two final results, or an error and a result, from two threads at once,
  // with a short time-out racing them too. Many rounds to shake the timing.
  const RecognitionResult first = finalResult({{"first", 0.0, 0.4}});
  const RecognitionResult second = finalResult({{"second", 0.0, 0.4}});
  const RecognitionError error{"x", 2, "failed"};
  for (int round = 0; round < 200; ++round) {
    const bool with_error = round % 2 == 1;
    ScriptedRecognizer recognizer([&](const std::string&, RecognitionHandler handler,
                                      ScriptedRecognizer& self) {
      self.later([&, handler] { handler(&first, nullptr); });
      self.later([&, handler] {
        if (with_error) handler(nullptr, &error);
        else handler(&second, nullptr);
      });
    });
    Outcome outcome = recognizeOutcome(recognizer, 0.0, round % 4 == 3 ? 0.0005 : 30.0);
    const bool valid = outcome.segments == "[0.000 first]" ||
                       (!with_error && outcome.segments == "[0.000 second]" && outcome.error.empty()) ||
                       (with_error && outcome.error == "failed" && outcome.segments.empty()) ||
                       (outcome.error == kTimeoutMessage && outcome.segments.empty());
    EXPECT_TRUE(valid) << "round " << round << ": " << outcome.segments << " / " << outcome.error;
    for (std::thread& t : recognizer.threads) t.join();
    recognizer.threads.clear();
    EXPECT_EQ(recognizer.tasks.front()->cancels.load(), 1) << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// Slices of a whole file

// Records every slice it is given (its duration as the media framework reads
// it) and answers from a per-slice script.
class RecordingRecognizer : public SpeechRecognizer {
 public:
  using Answer = std::function<void(size_t index, RecognitionHandler& handler)>;
  RecordingRecognizer(MediaFramework& media, Answer answer)
      : media_(media), answer_(std::move(answer)) {}

  bool supportsOnDeviceRecognition() const override { return true; }
  bool isAvailable() const override { return true; }
  std::shared_ptr<RecognitionTask> recognitionTask(const std::string& path,
                                                   RecognitionHandler handler) override {
    sliceDurations.push_back(media_.open(path).durationSeconds);
    slicePaths.push_back(path);
    answer_(slicePaths.size() - 1, handler);
    return std::make_shared<CountingTask>();
  }

  std::vector<double> sliceDurations;
  std::vector<std::string> slicePaths;

 private:
  MediaFramework& media_;
  Answer answer_;
};

void answerNoSpeech(size_t, RecognitionHandler& handler) {
  const RecognitionError no_speech{"kAFAssistantErrorDomain", 1110, "No speech detected"};
  handler(nullptr, &no_speech);
}

class SpeechRecognitionSlices : public ::testing::Test {
 protected:
  SpeechRecognitionSlices() : media_(newFFmpegMediaFramework()), ctx_(makeContext(home_.path())) {
    ctx_.media = media_.get();
    work_ = home_ / "work";
    fs::create_directory(work_);
  }

  static std::string silence(const std::string& seconds) {
    return mediaFixture("speech-slices-silence-" + seconds + ".wav",
                        {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", seconds,
                         "-c:a", "pcm_s16le"});
  }

  bool workIsEmpty() const { return fs::is_empty(work_); }

  std::string describeSlices(const RecordingRecognizer& recognizer) const {
    std::string text;
    for (double d : recognizer.sliceDurations) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%s%.2f", text.empty() ? "" : " ", d);
      text += buffer;
    }
    return text;
  }

  TempDir home_;
  std::unique_ptr<MediaFramework> media_;
  Context ctx_;
  std::string work_;
};

TEST_F(SpeechRecognitionSlices, CutsTheFileIntoConsecutiveSlices) {
  struct Case {
    std::string seconds;
    double sliceSeconds;
    std::string slices;
  };
  const std::vector<Case> cases = {
      {"100", 45.0, "45.00 45.00 10.00"},
      {"45", 45.0, "45.00"},
      {"45.01", 45.0, "45.00 0.01"},
      {"5", 2.0, "2.00 2.00 1.00"},
      {"4", 2.0, "2.00 2.00"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen_in_work;
    RecordingRecognizer recognizer(*media_, [&](size_t, RecognitionHandler& handler) {
      // One slice at a time in the work folder, named slice-<UUID>.m4a.
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(work_)) names.push_back(entry.path().filename());
      seen_in_work.push_back(names.size() == 1 ? names.front() : "");
      answerNoSpeech(0, handler);
    });
    RecognitionLimits limits;
    limits.sliceSeconds = c.sliceSeconds;
    std::vector<Segment> segments =
        recognizeInSlices(ctx_, silence(c.seconds), recognizer, work_, limits);
    EXPECT_TRUE(segments.empty()) << c.seconds;
    // AAC slices may be up to a few milliseconds long or short.
    std::string got = describeSlices(recognizer);
    EXPECT_EQ(got, c.slices) << c.seconds << " s in slices of " << c.sliceSeconds;
    for (const std::string& name : seen_in_work) {
      EXPECT_EQ(name.size(), std::string("slice-").size() + 36 + 4) << c.seconds << ": " << name;
      EXPECT_EQ(name.rfind("slice-", 0), 0u) << c.seconds << ": " << name;
      EXPECT_TRUE(name.size() > 4 && name.substr(name.size() - 4) == ".m4a") << name;
    }
    EXPECT_TRUE(workIsEmpty()) << c.seconds;
  }
}

TEST_F(SpeechRecognitionSlices, PhrasesLandOnTheFileTimeLine) {
  // 100 s: the first slice has no speech, the second a word at 1 s, the third
  // a phrase 3.5 s in.
  RecordingRecognizer recognizer(*media_, [](size_t index, RecognitionHandler& handler) {
    if (index == 0) return answerNoSpeech(index, handler);
    const RecognitionResult result =
        index == 1 ? finalResult({{"middle", 1.0, 0.5}})
                   : finalResult({{"end", 3.5, 0.3}, {"here", 3.9, 0.3}});
    handler(&result, nullptr);
  });
  std::vector<Segment> segments = recognizeInSlices(ctx_, silence("100"), recognizer, work_);
  EXPECT_EQ(describe(segments), "[46.000 middle][93.500 end here]");
  EXPECT_EQ(recognizer.slicePaths.size(), 3u);
  EXPECT_TRUE(workIsEmpty());
}

TEST_F(SpeechRecognitionSlices, FailedSliceEndsRecognitionAndLeavesNoSliceBehind) {
  RecordingRecognizer recognizer(*media_, [](size_t index, RecognitionHandler& handler) {
    if (index == 0) {
      const RecognitionResult result = finalResult({{"dropped", 1.0, 0.5}});
      handler(&result, nullptr);
      return;
    }
    const RecognitionError error{"colloquo.speech", 3, "slice: the speech decoder failed"};
    handler(nullptr, &error);
  });
  RecognitionLimits limits;
  limits.sliceSeconds = 2.0;
  try {
    recognizeInSlices(ctx_, silence("5"), recognizer, work_, limits);
    ADD_FAILURE() << "no error";
  } catch (const PlatformError& e) {
    EXPECT_EQ(std::string(e.what()), "slice: the speech decoder failed");
  }
  EXPECT_EQ(recognizer.slicePaths.size(), 2u);
  EXPECT_TRUE(workIsEmpty());
}

TEST_F(SpeechRecognitionSlices, TimedOutSliceEndsRecognition) {
  RecordingRecognizer recognizer(*media_, [](size_t, RecognitionHandler&) {});
  RecognitionLimits limits;
  limits.sliceSeconds = 2.0;
  limits.timeoutSeconds = 0.2;
  try {
    recognizeInSlices(ctx_, silence("5"), recognizer, work_, limits);
    ADD_FAILURE() << "no error";
  } catch (const CLIError& e) {
    EXPECT_EQ(e.message(), kTimeoutMessage);
  }
  EXPECT_EQ(recognizer.slicePaths.size(), 1u);
  EXPECT_TRUE(workIsEmpty());
}

// The real framework, except that every file reports a zero duration.
class ZeroDurationMedia : public MediaFramework {
 public:
  explicit ZeroDurationMedia(MediaFramework& real) : real_(real) {}
  MediaAsset open(const std::string& path) override {
    MediaAsset asset = real_.open(path);
    asset.durationSeconds = 0;
    return asset;
  }
  void exportM4A(const AudioComposition& composition, const std::string& output_path,
                 const ProgressCallback& progress) override {
    real_.exportM4A(composition, output_path, progress);
  }
  std::unique_ptr<FrameGenerator> frameGenerator(const MediaTrack& track, int max_size) override {
    return real_.frameGenerator(track, max_size);
  }
  void decodeSpeechPCM(const std::string& path, const PCMSink& sink) override {
    real_.decodeSpeechPCM(path, sink);
  }
  void decodeSpeechRange(const MediaTrack& track, const TimeRange& range,
                         const PCMSink& sink) override {
    real_.decodeSpeechRange(track, range, sink);
  }

 private:
  MediaFramework& real_;
};

TEST_F(SpeechRecognitionSlices, EmptyOrUnreadableFiles) {
  RecordingRecognizer recognizer(*media_, answerNoSpeech);
  ZeroDurationMedia zero(*media_);
  Context zero_ctx = ctx_;
  zero_ctx.media = &zero;
  EXPECT_TRUE(recognizeInSlices(zero_ctx, silence("5"), recognizer, work_).empty());
  EXPECT_TRUE(recognizer.slicePaths.empty());

  std::string missing = home_ / "missing.m4a";
  try {
    recognizeInSlices(ctx_, missing, recognizer, work_);
    ADD_FAILURE() << "no error";
  } catch (const PlatformError& e) {
    EXPECT_EQ(std::string(e.what()), missing + ": No such file or directory");
  }
  EXPECT_TRUE(recognizer.slicePaths.empty());
}

}  // namespace
}  // namespace colloquo
