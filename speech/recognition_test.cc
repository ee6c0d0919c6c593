#include "speech/recognition.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "library/errors.h"
#include "library/locations.h"
#include "media/media_framework.h"
#include "speech/crosstalk.h"
#include "testutil/speech_stand_in.h"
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

class FixedPermission final : public RecognizeOnlySpeechService {
 public:
  explicit FixedPermission(SpeechAuthorizationStatus status) : status_(status) {}
  std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) override {
    throw noOnDeviceModelError(locale);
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
// One slice: the recognizer's words, its error, its deadline, its cancellation

// A work clock for stand-in recognizers: each thread has its own reading, as
// each has its own processor time, and it moves only when the stand-in on
// that thread says it has worked.
class SteppedClock final : public WorkClock {
 public:
  double seconds() override {
    std::lock_guard<std::mutex> lock(lock_);
    return readings_[std::this_thread::get_id()];
  }
  void work(double seconds) {
    std::lock_guard<std::mutex> lock(lock_);
    readings_[std::this_thread::get_id()] += seconds;
  }

 private:
  std::mutex lock_;
  std::map<std::thread::id, double> readings_;
};

SteppedClock& steppedClock() {
  static SteppedClock clock;
  return clock;
}

// Works in small steps, looking at the deadline and the flag between them as
// the decoder does, until one of them stops it. Each step counts 2 ms of
// work and lets a real millisecond pass, so that other threads (one that sets
// the flag) go on meanwhile. True when the flag stopped it.
bool waitUntilStopped(Deadline& deadline, const CancelFlag& cancel) {
  while (!cancel.isSet() && !deadline.passed()) {
    steppedClock().work(0.002);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cancel.isSet();
}

// A stand-in recognizer whose answer to each request is a script.
class ScriptedRecognizer final : public SpeechRecognizer {
 public:
  using Script = std::function<std::vector<WordSegment>(Deadline&, const CancelFlag&)>;
  explicit ScriptedRecognizer(Script script) : script_(std::move(script)) {}

  std::vector<WordSegment> recognize(std::span<const int16_t> samples, Deadline& deadline,
                                     const CancelFlag& cancel) override {
    sampleCounts.push_back(samples.size());
    std::vector<WordSegment> words = script_(deadline, cancel);
    ++returned;
    return words;
  }

  std::vector<size_t> sampleCounts;
  int returned = 0;  // requests that ended without an error

 private:
  Script script_;
};

struct Outcome {
  std::string segments;
  std::string error;
};

// One slice through recognize(); its time-out counts on `clock`.
Outcome recognizeOutcome(SpeechRecognizer& recognizer, double offset, double timeout = 30.0,
                         const CancelFlag* cancel = nullptr, WorkClock& clock = steppedClock()) {
  RecognitionLimits limits;
  limits.timeoutSeconds = timeout;
  limits.clock = &clock;
  Outcome outcome;
  try {
    const SpeechSamples samples(kSpeechSampleRate, int16_t{0});
    outcome.segments = describe(recognize(samples, recognizer, offset, limits, cancel));
  } catch (const SliceCancelled&) {
    outcome.error = "(cancelled)";
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

TEST(SpeechRecognition, SliceOutcomeFollowsWhatTheRecognizerReturns) {
  const std::vector<WordSegment> words = wordsOf({{"hello", 0.5, 0.4}, {"there", 1.0, 0.4}});
  using Script = ScriptedRecognizer::Script;
  struct Case {
    std::string label;
    Script script;
    double offset;
    double timeout;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"words", [&](Deadline&, const CancelFlag&) { return words; }, 10.0, 30.0,
       {"[10.500 hello there]", ""}},
      {"words of a later slice", [&](Deadline&, const CancelFlag&) { return words; }, 45.0, 30.0,
       {"[45.500 hello there]", ""}},
      {"no words (no speech)",
       [&](Deadline&, const CancelFlag&) { return std::vector<WordSegment>(); }, 10.0, 30.0,
       {"", ""}},
      {"the recognizer's error",
       [&](Deadline&, const CancelFlag&) -> std::vector<WordSegment> {
         throw PlatformError("Audio engine failed.");
       },
       10.0, 30.0, {"", "Audio engine failed."}},
      {"words once the deadline has passed",
       [&](Deadline& deadline, const CancelFlag& cancel) {
         waitUntilStopped(deadline, cancel);
         return words;
       },
       10.0, 0.1, {"", kTimeoutMessage}},
      {"an error once the deadline has passed",
       [&](Deadline& deadline, const CancelFlag& cancel) -> std::vector<WordSegment> {
         waitUntilStopped(deadline, cancel);
         throw PlatformError("late error");
       },
       10.0, 0.1, {"", kTimeoutMessage}},
  };
  for (const Case& c : cases) {
    ScriptedRecognizer recognizer(c.script);
    Outcome outcome = recognizeOutcome(recognizer, c.offset, c.timeout);
    EXPECT_EQ(outcome.segments, c.expected.segments) << c.label;
    EXPECT_EQ(outcome.error, c.expected.error) << c.label;
    ASSERT_EQ(recognizer.sampleCounts.size(), 1u) << c.label;
    EXPECT_EQ(recognizer.sampleCounts.front(), 16000u) << c.label;
  }
}

TEST(SpeechRecognition, RecognizerThatNeverFinishesStopsAtItsDeadline) {
  bool cancelled = true;
  ScriptedRecognizer recognizer([&](Deadline& deadline, const CancelFlag& cancel) {
    cancelled = waitUntilStopped(deadline, cancel);
    return std::vector<WordSegment>();
  });
  Outcome outcome = recognizeOutcome(recognizer, 0.0, 0.2);
  EXPECT_EQ(outcome.error, kTimeoutMessage);
  EXPECT_EQ(recognizer.returned, 1) << "the recognizer stopped and returned";
  EXPECT_FALSE(cancelled);
}

TEST(SpeechRecognition, CancelFlagStopsTheSliceBeforeOrWhileItWorks) {
  struct Case {
    std::string label;
    bool setBefore;  // else set by another thread once the recognizer works
    size_t requests;
  };
  const Case cases[] = {{"set before the slice starts: no request", true, 0},
                        {"set while it works: stopped at the next look", false, 1}};
  for (const Case& c : cases) {
    CancelFlag cancel;
    if (c.setBefore) cancel.cancel();
    std::promise<void> working;
    bool stopped_by_flag = false;
    ScriptedRecognizer recognizer([&](Deadline& deadline, const CancelFlag& flag) {
      working.set_value();
      stopped_by_flag = waitUntilStopped(deadline, flag);
      return wordsOf({{"unused", 0.0, 0.4}});
    });
    std::thread canceller([&] {
      if (c.setBefore) return;
      working.get_future().wait();
      cancel.cancel();
    });
    Outcome outcome = recognizeOutcome(recognizer, 0.0, 30.0, &cancel);
    canceller.join();
    EXPECT_EQ(outcome.error, "(cancelled)") << c.label;
    EXPECT_EQ(outcome.segments, "") << c.label;
    EXPECT_EQ(recognizer.sampleCounts.size(), c.requests) << c.label;
    EXPECT_EQ(stopped_by_flag, c.requests == 1) << c.label;
  }
}

// A stand-in that works for `work` seconds of the calling thread's processor
// time, spinning and looking at its deadline and flag as it goes, and then
// answers with one word: a decoder, as far as the production clock can tell.
class BusyRecognizer final : public SpeechRecognizer {
 public:
  explicit BusyRecognizer(double work) : work_(work) {}
  std::vector<WordSegment> recognize(std::span<const int16_t>, Deadline& deadline,
                                     const CancelFlag& cancel) override {
    const double start = threadSeconds();
    while (threadSeconds() - start < work_) {
      if (cancel.isSet() || deadline.passed()) {
        ++stopped;
        return {};
      }
    }
    return wordsOf({{"done", 0.0, 0.4}});
  }

  int stopped = 0;  // requests that ended before their work was done

 private:
  static double threadSeconds() {
    timespec used{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + used.tv_nsec / 1e9;
  }

  const double work_;
};

TEST(SpeechRecognition, TimeOutDoesNotCountTimeTheProcessSpentStopped) {
  // Stopped (as by Ctrl-Z) for longer than the time-out, early in a slice
  // that needs a fraction of it, then continued: the slice completes.
  BusyRecognizer recognizer(0.2);
  const pid_t self = ::getpid();
  const pid_t stopper = ::fork();
  ASSERT_GE(stopper, 0);
  if (stopper == 0) {
    timespec before{0, 50'000'000}, stopped{2, 500'000'000};
    ::nanosleep(&before, nullptr);
    ::kill(self, SIGSTOP);
    ::nanosleep(&stopped, nullptr);
    ::kill(self, SIGCONT);
    ::_exit(0);
  }
  Outcome outcome = recognizeOutcome(recognizer, 0.0, 2.0, nullptr, threadProcessorClock());
  int status = 0;
  ::waitpid(stopper, &status, 0);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.segments, "[0.000 done]");
}

TEST(SpeechRecognition, TimeOutCountsOnlyTheSlicesOwnProcessorTime) {
  // A worker thread recognizes slice after slice: each slice's time-out
  // counts from its own start, not from the thread's, and a recognizer that
  // keeps working past it is stopped with the time-out message.
  struct Case {
    std::string label;
    double work;
    double timeout;
    int slices;
    Outcome expected;
    int stopped;
  };
  const std::vector<Case> cases = {
      {"three slices of 0.3 s, each under a 0.5 s time-out", 0.3, 0.5, 3, {"[0.000 done]", ""}, 0},
      {"a slice that would spin for a minute", 60.0, 0.3, 1, {"", kTimeoutMessage}, 1},
  };
  for (const Case& c : cases) {
    BusyRecognizer recognizer(c.work);
    Outcome outcome;
    std::thread worker([&] {
      for (int i = 0; i < c.slices; ++i) {
        outcome = recognizeOutcome(recognizer, 0.0, c.timeout, nullptr, threadProcessorClock());
      }
    });
    worker.join();
    EXPECT_EQ(outcome.segments, c.expected.segments) << c.label;
    EXPECT_EQ(outcome.error, c.expected.error) << c.label;
    EXPECT_EQ(recognizer.stopped, c.stopped) << c.label;
  }
}

// ---------------------------------------------------------------------------
// Slices of whole sources, shared out among workers

// What every stand-in recognizer of one run saw and did.
struct StandInLog {
  std::mutex lock;
  int started = 0;
  int answered = 0;
  int cancelled = 0;  // requests the cancel flag stopped
  int timedOut = 0;   // requests their deadline stopped
};

// Answers each request according to `answer`, given the request's number in
// the whole run (0 first), its sample count and what may stop it.
class StandInRecognizer final : public SpeechRecognizer {
 public:
  using Answer = std::function<std::vector<WordSegment>(int request, size_t samples,
                                                        Deadline& deadline,
                                                        const CancelFlag& cancel)>;
  StandInRecognizer(StandInLog& log, Answer answer) : log_(log), answer_(std::move(answer)) {}
  std::vector<WordSegment> recognize(std::span<const int16_t> samples, Deadline& deadline,
                                     const CancelFlag& cancel) override {
    int request = 0;
    {
      std::lock_guard<std::mutex> lock(log_.lock);
      request = log_.started++;
    }
    return answer_(request, samples.size(), deadline, cancel);
  }

 private:
  StandInLog& log_;
  Answer answer_;
};

std::vector<WordSegment> answerNoSpeech() { return {}; }

// A word at the slice's start naming the slice's sample count.
std::vector<WordSegment> answerSampleCount(StandInLog& log, size_t samples) {
  std::lock_guard<std::mutex> lock(log.lock);
  ++log.answered;
  return wordsOf({{("n" + std::to_string(samples)).c_str(), 0.0, 0.1}});
}

// Never answers by itself: waits until the deadline or the flag stops it.
std::vector<WordSegment> answerNever(StandInLog& log, Deadline& deadline,
                                     const CancelFlag& cancel) {
  const bool by_flag = waitUntilStopped(deadline, cancel);
  std::lock_guard<std::mutex> lock(log.lock);
  ++(by_flag ? log.cancelled : log.timedOut);
  return {};
}

size_t threadCount() {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

class SpeechRecognitionSlices : public ::testing::Test {
 protected:
  SpeechRecognitionSlices() : media_(newFFmpegMediaFramework()) {}

  SpeechSource silence(const std::string& seconds) {
    std::string path = mediaFixture("speech-slices-silence-" + seconds + ".wav",
                                    {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t",
                                     seconds, "-c:a", "pcm_s16le"});
    MediaAsset asset = media_->open(path);
    return SpeechSource{asset.audioTracks.at(0), TimeRange{0, std::stod(seconds)}};
  }

  // Runs recognizeInSlices with `workers` stand-ins sharing `log`.
  std::vector<std::vector<Segment>> run(const std::vector<SpeechSource>& sources, size_t workers,
                                        StandInLog& log, StandInRecognizer::Answer answer,
                                        RecognitionLimits limits = RecognitionLimits()) {
    StandInRecognizer first(log, answer);
    SliceWork work;
    work.first = &first;
    work.more = [&] { return std::make_unique<StandInRecognizer>(log, answer); };
    work.workers = workers;
    work.limits = limits;
    work.limits.clock = &steppedClock();
    return recognizeInSlices(*media_, sources, work);
  }

  std::unique_ptr<MediaFramework> media_;
};

TEST_F(SpeechRecognitionSlices, SlowCutsEachSourceIntoTheSameSlicesWhateverTheWorkers) {
  struct Case {
    std::string seconds;
    double sliceSeconds;
    std::string slices;  // offset and sample count of each slice
  };
  const std::vector<Case> cases = {
      {"100", 45.0, "[0.000 n720000][45.000 n720000][90.000 n160000]"},
      {"45", 45.0, "[0.000 n720000]"},
      {"45.01", 45.0, "[0.000 n720000][45.000 n160]"},
      {"5", 2.0, "[0.000 n32000][2.000 n32000][4.000 n16000]"},
      {"4", 2.0, "[0.000 n32000][2.000 n32000]"},
  };
  for (const Case& c : cases) {
    for (size_t workers : {1u, 3u}) {
      StandInLog log;
      RecognitionLimits limits;
      limits.sliceSeconds = c.sliceSeconds;
      auto by_source = run({silence(c.seconds), silence(c.seconds)}, workers, log,
                           [&](int, size_t samples, Deadline&, const CancelFlag&) {
                             return answerSampleCount(log, samples);
                           },
                           limits);
      ASSERT_EQ(by_source.size(), 2u);
      EXPECT_EQ(describe(by_source[0]), c.slices) << c.seconds << " s, " << workers << " workers";
      EXPECT_EQ(describe(by_source[1]), c.slices) << c.seconds << " s, " << workers << " workers";
    }
  }
}

TEST(SpeechRecognition, StartsNoWorkerThatWouldShortenNoRound) {
  struct Case {
    size_t available;
    size_t slices;
    size_t workers;
  };
  const std::vector<Case> cases = {
      {8, 0, 1},  {8, 1, 1},  {8, 3, 3},  {8, 8, 8},   {8, 9, 5},  {8, 10, 5},
      {8, 16, 8}, {8, 17, 6}, {3, 10, 3}, {16, 10, 10}, {1, 10, 1}, {0, 4, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sliceWorkers(c.available, c.slices), c.workers)
        << c.available << " workers available, " << c.slices << " slices";
  }
}

TEST_F(SpeechRecognitionSlices, NoSpeechSlicesAddNothing) {
  StandInLog log;
  auto by_source = run({silence("100")}, 2, log,
                       [&](int request, size_t samples, Deadline&, const CancelFlag&) {
                         if (request % 2 == 0) return answerNoSpeech();
                         return answerSampleCount(log, samples);
                       });
  EXPECT_EQ(by_source.at(0).size(), 1u);
}

TEST_F(SpeechRecognitionSlices, FirstFailureCancelsTheOtherSlicesAndLeavesNoThread) {
  const size_t threads_before = threadCount();
  StandInLog log;
  RecognitionLimits limits;
  limits.sliceSeconds = 2.0;  // 20 slices
  const auto begin = std::chrono::steady_clock::now();
  std::string error;
  try {
    // The third request fails at once; every other one would run until
    // cancelled.
    run({silence("40")}, 4, log,
        [&](int request, size_t, Deadline& deadline,
            const CancelFlag& cancel) -> std::vector<WordSegment> {
          if (request == 2) throw PlatformError("the decoder failed");
          return answerNever(log, deadline, cancel);
        },
        limits);
  } catch (const std::exception& e) {
    error = e.what();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(error, "the decoder failed");
  EXPECT_LT(seconds, 10.0) << "the running slices were not stopped";
  EXPECT_GE(log.started, 3);
  EXPECT_LE(log.started, 4) << "a waiting slice started after the failure";
  EXPECT_EQ(log.cancelled, log.started - 1) << "every running slice was stopped by the flag";
  EXPECT_EQ(log.timedOut, 0);
  EXPECT_EQ(threadCount(), threads_before);
}

TEST_F(SpeechRecognitionSlices, SliceThatNeverAnswersTimesOutWhileTheOthersComplete) {
  StandInLog log;
  RecognitionLimits limits;
  limits.sliceSeconds = 2.0;  // 5 slices
  limits.timeoutSeconds = 1.5;
  std::string error;
  try {
    run({silence("10")}, 2, log,
        [&](int request, size_t samples, Deadline& deadline, const CancelFlag& cancel) {
          if (request == 0) return answerNever(log, deadline, cancel);
          return answerSampleCount(log, samples);
        },
        limits);
  } catch (const CLIError& e) {
    error = e.message();
  }
  EXPECT_EQ(error, kTimeoutMessage);
  EXPECT_EQ(log.started, 5);
  EXPECT_EQ(log.answered, 4);
  EXPECT_EQ(log.timedOut, 1);
}

TEST_F(SpeechRecognitionSlices, WorkerWhoseRecognizerCannotBeMadeFailsTheRunAndLeavesNoThread) {
  // The service fails for a later worker (its model went missing meanwhile):
  // the run ends with the service's error, whatever the first worker did.
  const size_t threads_before = threadCount();
  StandInLog log;
  auto answer = [&](int, size_t, Deadline& deadline, const CancelFlag& cancel) {
    return answerNever(log, deadline, cancel);
  };
  StandInRecognizer first(log, answer);
  SliceWork work;
  work.first = &first;
  work.more = []() -> std::unique_ptr<SpeechRecognizer> { throw speechUnavailableError(); };
  work.workers = 3;
  work.limits.sliceSeconds = 2.0;
  work.limits.clock = &steppedClock();
  std::string error;
  try {
    recognizeInSlices(*media_, {silence("10")}, work);
  } catch (const CLIError& e) {
    error = e.message();
  }
  EXPECT_EQ(error, speechUnavailableError().message());
  EXPECT_EQ(log.timedOut, 0);
  EXPECT_EQ(threadCount(), threads_before);
}

TEST_F(SpeechRecognitionSlices, UnreadableSourceFailsWithTheMediaError) {
  StandInLog log;
  MediaTrack track;
  track.assetPath = "/nonexistent/recording.m4a";
  track.streamIndex = 0;
  try {
    run({SpeechSource{track, TimeRange{0, 10}}}, 2, log,
        [&](int, size_t samples, Deadline&, const CancelFlag&) {
          return answerSampleCount(log, samples);
        });
    ADD_FAILURE() << "no error";
  } catch (const PlatformError& e) {
    EXPECT_EQ(std::string(e.what()), "/nonexistent/recording.m4a: No such file or directory");
  }
  EXPECT_EQ(log.started, 0);
}

// ---------------------------------------------------------------------------
// The other side's echo, analysed in a window that moves with the slices

// Two tracks of made-up sound on one time line: the system track (stream 0)
// speaks in bursts, and the microphone (stream 1) speaks in bursts of its
// own and hears the system's 50 ms later at a third of its level, over a
// faint hiss. Sample k of a decoded range is the sound at range.start +
// k / 16000 s. Records how far ahead of the microphone's decoding the
// system's got: whatever that is ahead has to be held for the microphone's
// analysis.
class EchoingTracks final : public MediaFramework {
 public:
  static int16_t system(long long t) { return static_cast<int16_t>(std::lround(voice(t, 1))); }
  static int16_t mic(long long t) {
    const double echo = t >= 800 ? voice(t - 800, 1) / 3.0 : 0.0;
    const double hiss = static_cast<double>((t * 7919) % 61) - 30.0;
    return static_cast<int16_t>(std::lround(voice(t, 2) + echo + hiss));
  }

  // The farthest the system track's decoding got ahead of the microphone's
  // (from `micStart` on, its range's start) in seconds.
  double mostLeadSeconds() const {
    std::lock_guard<std::mutex> lock(lock_);
    return static_cast<double>(most_lead_) / kSpeechSampleRate;
  }
  long long micStart = 0;

  MediaAsset open(const std::string&) override { throw CLIError("not scripted"); }
  void exportM4A(const AudioComposition&, const std::string&, const ProgressCallback&) override {
    throw CLIError("not scripted");
  }
  std::unique_ptr<FrameGenerator> frameGenerator(const MediaTrack&, int) override {
    throw CLIError("not scripted");
  }
  void decodeSpeechPCM(const std::string&, const PCMSink&) override {
    throw CLIError("not scripted");
  }
  void decodeSpeechRange(const MediaTrack& track, const TimeRange& range,
                         const PCMSink& sink) override {
    const long long first = std::llround(range.start * kSpeechSampleRate);
    const long long count = std::llround(range.duration * kSpeechSampleRate);
    std::vector<int16_t> chunk;
    for (long long at = 0; at < count; at += static_cast<long long>(chunk.size())) {
      chunk.resize(static_cast<size_t>(std::min(4096LL, count - at)));
      for (size_t i = 0; i < chunk.size(); ++i) {
        const long long t = first + at + static_cast<long long>(i);
        chunk[i] = track.streamIndex == 0 ? system(t) : mic(t);
      }
      {
        std::lock_guard<std::mutex> lock(lock_);
        long long& reached = track.streamIndex == 0 ? system_reached_ : mic_reached_;
        reached = first + at + static_cast<long long>(chunk.size());
        most_lead_ = std::max(most_lead_, system_reached_ - std::max(mic_reached_, micStart));
      }
      if (!sink(chunk.data(), chunk.size())) return;
    }
  }

 private:
  // Bursts of two tones, on and off in an uneven rhythm; speaker 1 and 2
  // take different rhythms and pitches.
  static double voice(long long t, int speaker) {
    const long long hop = t / 160;  // 10 ms
    const long long on = speaker == 1 ? (hop / 70 + hop / 230) % 3 : (hop / 110 + hop / 170) % 4;
    if (on != 0) return 0.0;
    const double seconds = static_cast<double>(t) / kSpeechSampleRate;
    const double pitch = speaker == 1 ? 220.0 : 330.0;
    return 6000.0 * std::sin(2 * M_PI * pitch * seconds) +
           3000.0 * std::sin(2 * M_PI * pitch * 4.1 * seconds);
  }

  mutable std::mutex lock_;
  long long system_reached_ = 0;
  long long mic_reached_ = 0;
  long long most_lead_ = 0;
};

MediaTrack echoingTrack(int stream) {
  MediaTrack track;
  track.assetPath = "echoing.mov";
  track.streamIndex = stream;
  return track;
}

// A word that names the slice's exact samples: "n<count>h<hash>".
std::vector<WordSegment> answerSamples(std::span<const int16_t> samples) {
  uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (int16_t sample : samples) {
    hash = (hash ^ static_cast<uint16_t>(sample)) * 1099511628211ULL;
  }
  return wordsOf({{("n" + std::to_string(samples.size()) + "h" + std::to_string(hash)).c_str(),
                   0.0, 0.1}});
}

class HashingRecognizer final : public SpeechRecognizer {
 public:
  std::vector<WordSegment> recognize(std::span<const int16_t> samples, Deadline&,
                                     const CancelFlag&) override {
    return answerSamples(samples);
  }
};

TEST(SpeechEcho, TheSystemTrackIsNeverDecodedFarAheadOfTheMicrophoneThatHearsIt) {
  // Everything of the system track that its decoding is ahead of the
  // microphone's is held for the microphone's analysis; 2-second slices
  // over 2 minutes, so a side is many windows long. The microphone's range
  // may start later on the time line than the system's: what comes before
  // it is never held either.
  struct Case {
    double micStart;
    size_t workers;
  };
  for (const Case& c : {Case{0.0, 1}, Case{0.0, 3}, Case{50.0, 2}}) {
    SCOPED_TRACE(std::to_string(c.micStart) + " s, " + std::to_string(c.workers) + " workers");
    EchoingTracks media;
    media.micStart = std::llround(c.micStart * kSpeechSampleRate);
    HashingRecognizer first;
    SliceWork work;
    work.first = &first;
    work.more = [] { return std::make_unique<HashingRecognizer>(); };
    work.workers = c.workers;
    work.limits.sliceSeconds = 2.0;
    const double seconds = 120.0;
    auto found = recognizeInSlices(
        media,
        {SpeechSource{echoingTrack(0), TimeRange{0, seconds}},
         SpeechSource{echoingTrack(1), TimeRange{c.micStart, seconds - c.micStart}, 0}},
        work);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].size(), 60u);
    EXPECT_EQ(found[1].size(), static_cast<size_t>((seconds - c.micStart) / 2.0));
    // The window: two of the longest slices (2 s planned, started up to 4 s
    // early) with the echo's reach, and a chunk of decoded audio.
    EXPECT_LE(media.mostLeadSeconds(), 15.0);
  }
}

TEST(SpeechEcho, EachMicrophoneSliceIsTurnedDownAsWithTheWholeSystemTrack) {
  // Every slice of the microphone reaches the recognizer exactly as the
  // analysis of that slice against the whole system track leaves it, for
  // slices anywhere on the time line and the system track's own range
  // starting earlier.
  EchoingTracks media;
  const double seconds = 60.0, mic_start = 1.5;
  HashingRecognizer first;
  SliceWork work;
  work.first = &first;
  work.more = [] { return std::make_unique<HashingRecognizer>(); };
  work.workers = 2;
  work.limits.sliceSeconds = 7.0;
  auto found = recognizeInSlices(
      media,
      {SpeechSource{echoingTrack(0), TimeRange{0, seconds}},
       SpeechSource{echoingTrack(1), TimeRange{mic_start, seconds - mic_start}, 0}},
      work);
  ASSERT_EQ(found.size(), 2u);

  const long long shift = std::llround(mic_start * kSpeechSampleRate);
  std::vector<int16_t> system(static_cast<size_t>(seconds * kSpeechSampleRate));
  for (size_t t = 0; t < system.size(); ++t) {
    system[t] = EchoingTracks::system(static_cast<long long>(t));
  }
  size_t changed = 0;
  ASSERT_GE(found[1].size(), 8u);
  for (const Segment& slice : found[1]) {
    SCOPED_TRACE(slice.seconds);
    const long long begin = std::llround(slice.seconds * kSpeechSampleRate);
    const size_t count = std::stoul(slice.text.substr(1, slice.text.find('h') - 1));
    std::vector<int16_t> mic(count);
    for (size_t i = 0; i < count; ++i) {
      mic[i] = EchoingTracks::mic(shift + begin + static_cast<long long>(i));
    }
    const OtherSide whole{system.data(), system.size(), shift + begin};
    changed += quietenCrosstalk(mic.data(), mic.size(), crosstalkRanges(mic.data(), count, whole));
    EXPECT_EQ(slice.text, answerSamples(mic).at(0).substring);
  }
  EXPECT_GT(changed, 16000u) << "the echo was never turned down: the test shows nothing";
}

// The line moves from the first second: audio read until a slice is done;
// the estimate waits for the first round of slices, one per worker.
TEST(SpeechProgressText, ReadAudioFirstAndTheEstimateAfterARound) {
  const struct {
    const char* label;
    RecognitionProgress progress;
    double elapsed;
    const char* text;
  } kCases[] = {
      {"nothing yet", {0, 14, 0, 600, 0, 8}, 0, "0/14 slices, 0:00 of 10:00 audio"},
      {"reading", {0, 14, 0, 600, 90.5, 8}, 4, "0/14 slices, 0:00 of 10:00 audio, 1:30 read"},
      {"one slice of a round", {1, 14, 45, 600, 400, 8}, 20, "1/14 slices, 0:45 of 10:00 audio"},
      {"a round", {8, 14, 360, 600, 600, 8}, 30,
       "8/14 slices, 6:00 of 10:00 audio, about 0:20 left"},
      {"one worker", {1, 3, 45, 135, 135, 1}, 10,
       "1/3 slices, 0:45 of 2:15 audio, about 0:20 left"},
      {"more workers than slices", {2, 2, 90, 90, 90, 8}, 10, "2/2 slices, 1:30 of 1:30 audio"},
      {"a round of a short recording", {2, 3, 90, 135, 135, 8}, 10,
       "2/3 slices, 1:30 of 2:15 audio"},
      {"the workers unknown", {3, 14, 135, 600, 600, 0}, 10, "3/14 slices, 2:15 of 10:00 audio"},
      {"a second pass", {14, 14, 600, 600, 600, 8, 1, 3, 10, 135, 450, 0}, 60,
       "first pass 14/14, adapting 1 voice, second pass 3/10 slices, about 0:26 left"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(recognitionProgressText(c.progress, c.elapsed), c.text) << c.label;
  }
}

}  // namespace
}  // namespace colloquo
