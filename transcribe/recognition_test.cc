#include "transcribe/recognition.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "library/errors.h"
#include "library/locations.h"
#include "media/media_framework.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::mediaFixture;
using testing::TempDir;

// Compared as a whole string. The wording stays the same whatever slice length the limits set: a
// test with 2-second slices expects it too.
constexpr const char* kTimeoutMessage =
    "Apple speech recognition timed out on a 45-second slice; no partial transcript was cached.";

// The text is borrowed, so the string behind it must live until wordsOf has read it.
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

// Partial results in these tests are made from this one by clearing isFinal afterwards.
RecognitionResult finalResult(const std::vector<Word>& words) {
  RecognitionResult result;
  result.isFinal = true;
  result.segments = wordsOf(words);
  return result;
}

// Renders start, text and a speaker mark only. A segment's end is not printed, so comparisons
// through this function do not notice a change in end times.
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
  // All names are built before the next loop takes a pointer to one. Growing the vector moves its
  // strings, which can leave earlier c_str pointers dangling.
  for (int i = 0; i < 40; ++i) names.push_back("w" + std::to_string(i));
  for (int i = 0; i < 40; ++i) steady.push_back({names[i].c_str(), i * 0.5, 0.5});
  std::string steady_phrases;
  // Word 16 starts at 16 * 0.5 = 8.0 s, which reaches the span limit and opens a new phrase. The
  // 40 words therefore fall into groups of 16, 16 and 8, starting at 0, 8 and 16 s.
  for (int group = 0; group < 3; ++group) {
    std::string text;
    for (int i = group * 16; i < std::min(40, group * 16 + 16); ++i)
      text += (text.empty() ? "" : " ") + names[i];
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", group * 8.0);
    steady_phrases += std::string("[") + seconds + " " + text + "]";
  }
  // A gap runs from the end of one word to the start of the next: 0.0 + 0.41 to 1.61 is 1.2 s and
  // keeps the phrase, while 0.4 to 1.61 is 1.21 s and breaks it. The span is measured to the start
  // of the next word, not its end: a word starting at 7.99 s stays in a phrase begun at 0 although
  // it ends at 8.49 s.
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
  // The permission cases ask for authorization only, so no recognizer is needed.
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
  // An empty error means that no exception is expected. A status still undetermined after the
  // request gets the same message as a refusal.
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
  // A count rather than a flag, so that a second cancel shows up. It is atomic because a slice can
  // be completed from a reporter's thread as well as by its time-out.
  std::atomic<int> cancels{0};
};

// A stand-in recognizer whose behaviour per request is a script. Threads the
// script starts are joined when the recognizer goes away.
class ScriptedRecognizer : public SpeechRecognizer {
 public:
  using Script = std::function<void(RecognitionHandler handler, ScriptedRecognizer& self)>;
  explicit ScriptedRecognizer(Script script) : script_(std::move(script)) {}
  ~ScriptedRecognizer() override {
    for (std::thread& t : threads) t.join();
  }

  bool supportsOnDeviceRecognition() const override { return true; }
  bool isAvailable() const override { return true; }
  std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<const SpeechSamples> samples,
                                                   RecognitionHandler handler) override {
    auto task = std::make_shared<CountingTask>();
    tasks.push_back(task);
    sampleCounts.push_back(samples->size());
    // Runs before the task is returned. A script that calls the handler directly therefore reports
    // while the caller has no task yet; one that uses later() reports from another thread.
    script_(std::move(handler), *this);
    return task;
  }

  void later(std::function<void()> work) { threads.emplace_back(std::move(work)); }

  std::vector<std::shared_ptr<CountingTask>> tasks;
  std::vector<size_t> sampleCounts;
  std::vector<std::thread> threads;

 private:
  Script script_;
};

struct Outcome {
  std::string segments;
  std::string error;
};

// Feeds one second of silence and turns an exception into text. Segments are assigned only when
// recognize returns, so a failed slice leaves them empty, and both fields empty means a slice that
// succeeded without speech.
Outcome recognizeOutcome(SpeechRecognizer& recognizer, double offset, double timeout = 30.0) {
  RecognitionLimits limits;
  limits.timeoutSeconds = timeout;
  Outcome outcome;
  try {
    auto samples = std::make_shared<const SpeechSamples>(kSpeechSampleRate, int16_t{0});
    outcome.segments = describe(recognize(samples, recognizer, offset, limits));
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

// A partial result or a report with neither result nor error decides nothing, a final result wins
// over an error attached to it, and whatever follows the deciding report is ignored. Expected
// times carry the offset of 10 s: 0.5 becomes 10.500.
TEST(SpeechRecognition, SliceOutcomeFollowsTheFirstDecisiveReport) {
  const RecognitionResult words = finalResult({{"hello", 0.5, 0.4}, {"there", 1.0, 0.4}});
  RecognitionResult partial = finalResult({{"hel", 0.5, 0.3}});
  partial.isFinal = false;
  // Domain and code together mean silence, which gives an empty slice instead of a failure. The
  // next error shares the domain but not the code and has to fail.
  const RecognitionError no_speech{"kAFAssistantErrorDomain", 1110, "No speech detected"};
  const RecognitionError other_code{"kAFAssistantErrorDomain", 1101, "Audio engine failed."};
  // Without a description the message is built from the domain and the code.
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
         // The result is a local of this script, so the pointer is good only during the call; the
         // handler has to copy whatever it keeps.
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
    ScriptedRecognizer recognizer([&](RecognitionHandler handler, ScriptedRecognizer& self) {
      // The handler is copied into the thread because the script's own parameter is gone once
      // recognitionTask returns. The case can be held by reference, as the recognizer is joined
      // within the same pass of the loop.
      self.later([&c, handler]() mutable { c.report(handler); });
    });
    Outcome outcome = recognizeOutcome(recognizer, 10.0);
    EXPECT_EQ(outcome.segments, c.expected.segments) << c.label;
    EXPECT_EQ(outcome.error, c.expected.error) << c.label;
    ASSERT_EQ(recognizer.tasks.size(), 1u) << c.label;
    ASSERT_EQ(recognizer.sampleCounts.front(), 16000u) << c.label;
    // Joined here, so the count below is final.
    for (std::thread& t : recognizer.threads) t.join();
    // The destructor joins whatever is left in this vector, and joining a thread a second time
    // throws, so the joined ones must be removed.
    recognizer.threads.clear();
    // The cancel is expected after success as well as after failure.
    EXPECT_EQ(recognizer.tasks.front()->cancels.load(), 1) << c.label << ": task cancelled once";
  }
}

TEST(SpeechRecognition, SilentRecognizerTimesOutAndItsTaskIsCancelled) {
  // The script drops its handler, so the time-out is the only way for this slice to end.
  ScriptedRecognizer recognizer([](RecognitionHandler, ScriptedRecognizer&) {});
  Outcome outcome = recognizeOutcome(recognizer, 0.0, 0.2);
  EXPECT_EQ(outcome.error, kTimeoutMessage);
  ASSERT_EQ(recognizer.tasks.size(), 1u);
  EXPECT_EQ(recognizer.tasks.front()->cancels.load(), 1);
}

TEST(SpeechRecognition, ReportAfterTheTimeOutChangesNothing) {
  const RecognitionResult words = finalResult({{"late", 0.0, 0.4}});
  std::atomic<bool> reported{false};
  // The reports are held back until the slice has timed out, however slowly
  // the machine runs the time-out.
  std::promise<void> timed_out;
  // Shared because the lambda that captures it is stored in a std::function, which needs a
  // copyable callable; a plain future can only be moved.
  std::shared_future<void> released = timed_out.get_future().share();
  {
    ScriptedRecognizer recognizer([&](RecognitionHandler handler, ScriptedRecognizer& self) {
      self.later([&, handler, released] {
        released.wait();
        handler(&words, nullptr);
        const RecognitionError error{"x", 1, "late error"};
        handler(nullptr, &error);
        reported = true;
      });
    });
    Outcome outcome = recognizeOutcome(recognizer, 0.0, 0.1);
    // Must come before the scope closes: the recognizer's destructor joins the reporter, which
    // waits for this signal, and would otherwise block forever.
    timed_out.set_value();
    EXPECT_EQ(outcome.error, kTimeoutMessage);
    EXPECT_EQ(outcome.segments, "");
  }  // joins the late reporter: its calls ran on a completed slice
  // Shows that both late calls returned, so the unchanged outcome is not merely due to reports
  // that were never made.
  EXPECT_TRUE(reported.load());
}

// A stand-in that works for `work` seconds of its own thread's processor
// time before it answers with one word, spinning on a thread of its own. Its
// task reports that time when `measured`.
class BusyRecognizer : public SpeechRecognizer {
 public:
  BusyRecognizer(double work, bool measured) : work_(work), measured_(measured) {}
  ~BusyRecognizer() override {
    // The thread exists only after a request, and joining an empty std::thread throws.
    if (thread_.joinable()) thread_.join();
  }
  bool supportsOnDeviceRecognition() const override { return true; }
  bool isAvailable() const override { return true; }
  std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<const SpeechSamples>,
                                                   RecognitionHandler handler) override {
    auto task = std::make_shared<Task>(measured_);
    thread_ = std::thread([task, handler, work = work_] {
      // Checking for the cancel ends the spin early when the slice is given up, so the join in the
      // destructor does not wait for the rest of the work.
      while (threadSeconds() < work && !task->cancelled.load()) {
      }
      // Stored while the thread is still running, because its processor clock cannot be relied on
      // after it has exited. From here on processorSeconds returns this value instead of reading
      // the clock.
      task->done.store(threadSeconds());
      const RecognitionResult result = finalResult({{"done", 0.0, 0.4}});
      handler(&result, nullptr);
    });
    ::pthread_getcpuclockid(thread_.native_handle(), &task->clock);
    // Set only after the clock id has been written. A reader that sees ready as true also sees a
    // valid clock; before that processorSeconds answers -1.
    task->ready.store(true);
    return task;
  }

 private:
  struct Task : RecognitionTask {
    explicit Task(bool measured) : measured(measured) {}
    void cancel() override { cancelled.store(true); }
    // Reads the spinning thread's clock from whichever thread asks, whereas threadSeconds reads
    // the clock of its caller. An unmeasured task answers -1 throughout.
    double processorSeconds() const override {
      if (!measured || !ready.load()) return -1;
      if (done.load() >= 0) return done.load();
      timespec used{};
      ::clock_gettime(clock, &used);
      return static_cast<double>(used.tv_sec) + used.tv_nsec / 1e9;
    }
    const bool measured;
    clockid_t clock{};
    std::atomic<bool> ready{false};
    std::atomic<bool> cancelled{false};
    std::atomic<double> done{-1};
  };
  static double threadSeconds() {
    timespec used{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + used.tv_nsec / 1e9;
  }

  const double work_;
  const bool measured_;
  std::thread thread_;
};

TEST(SpeechRecognition, TimeOutDoesNotCountTimeTheProcessSpentStopped) {
  // Stopped (as by Ctrl-Z) for longer than the time-out, early in a slice
  // that needs a fraction of it, then continued: the slice completes, whether
  // the recognizer measures its own processor time or not.
  for (const bool measured : {true, false}) {
    // Needs 0.2 s of processor time against a limit of 2.0 s. The stop comes after about 0.05 s
    // and lasts 2.5 s, so the work is still unfinished when it begins, and plain elapsed time
    // would pass the limit.
    BusyRecognizer recognizer(0.2, measured);
    const pid_t self = ::getpid();
    // A separate process is needed because a stopped process cannot continue itself.
    const pid_t stopper = ::fork();
    ASSERT_GE(stopper, 0);
    if (stopper == 0) {
      // The child sleeps 0.05 s, stops its parent, sleeps 2.5 s and continues it. It leaves
      // through _exit so that the exit handlers and buffered output copied from the test process
      // are not run or written a second time.
      timespec before{0, 50'000'000}, stopped{2, 500'000'000};
      ::nanosleep(&before, nullptr);
      ::kill(self, SIGSTOP);
      ::nanosleep(&stopped, nullptr);
      ::kill(self, SIGCONT);
      ::_exit(0);
    }
    Outcome outcome = recognizeOutcome(recognizer, 0.0, 2.0);
    int status = 0;
    ::waitpid(stopper, &status, 0);
    EXPECT_EQ(outcome.error, "") << (measured ? "measured" : "not measured");
    EXPECT_EQ(outcome.segments, "[0.000 done]") << (measured ? "measured" : "not measured");
  }
}

// At the moment of completion there is no task to cancel, so the cancel has to happen when the
// task is handed over.
TEST(SpeechRecognition, TaskAttachedAfterCompletionIsCancelled) {
  // The recognizer reports before it has even returned the task.
  const RecognitionResult words = finalResult({{"quick", 0.0, 0.4}});
  ScriptedRecognizer recognizer([&](RecognitionHandler handler, ScriptedRecognizer&) { handler(&words, nullptr); });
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
    ScriptedRecognizer recognizer([&](RecognitionHandler handler, ScriptedRecognizer& self) {
      self.later([&, handler] { handler(&first, nullptr); });
      self.later([&, handler] {
        if (with_error) handler(nullptr, &error);
        else handler(&second, nullptr);
      });
    });
    // The 0.5 ms limit applies to rounds 3, 7, 11 and so on. Those are all odd, so the time-out
    // races an error and a result, never two results.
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
// Slices of whole sources, shared out among workers

// What every stand-in recognizer of one run saw and did.
struct StandInLog {
  std::mutex lock;
  int started = 0;
  // Raised by answerSampleCount alone; failures and slices without speech are not counted.
  int answered = 0;
  std::vector<std::shared_ptr<CountingTask>> tasks;
};

// Answers each request according to `answer`, given the request's number in
// the whole run (0 first) and its sample count; an answer runs on a thread
// of the recognizer's own, joined when the recognizer goes away.
class StandInRecognizer : public SpeechRecognizer {
 public:
  using Answer = std::function<void(int request, size_t samples, RecognitionHandler& handler)>;
  StandInRecognizer(StandInLog& log, Answer answer) : log_(log), answer_(std::move(answer)) {}
  ~StandInRecognizer() override {
    for (std::thread& t : threads_) t.join();
  }
  bool supportsOnDeviceRecognition() const override { return true; }
  bool isAvailable() const override { return true; }
  std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<const SpeechSamples> samples,
                                                   RecognitionHandler handler) override {
    auto task = std::make_shared<CountingTask>();
    int request = 0;
    {
      std::lock_guard<std::mutex> lock(log_.lock);
      // The number is taken and the task stored under one lock, so tasks[n] belongs to request n
      // even when several workers ask at once.
      request = log_.started++;
      log_.tasks.push_back(task);
    }
    // Only the sample count goes to the thread, not the samples. Using this is sound because the
    // destructor joins before any member is destroyed.
    threads_.emplace_back([this, request, count = samples->size(), handler]() mutable {
      answer_(request, count, handler);
    });
    return task;
  }

 private:
  StandInLog& log_;
  Answer answer_;
  std::vector<std::thread> threads_;
};

void answerNoSpeech(int, RecognitionHandler& handler) {
  const RecognitionError no_speech{"kAFAssistantErrorDomain", 1110, "No speech detected"};
  handler(nullptr, &no_speech);
}

// A word at the slice's start naming the slice's sample count.
void answerSampleCount(StandInLog& log, size_t samples, RecognitionHandler& handler) {
  const std::string word = "n" + std::to_string(samples);
  const RecognitionResult result = finalResult({{word.c_str(), 0.0, 0.1}});
  handler(&result, nullptr);
  std::lock_guard<std::mutex> lock(log.lock);
  // Counted after the handler has returned, when the slice may already be complete, so the number
  // is settled only once the recognizer's threads are joined.
  ++log.answered;
}

// Linux lists each thread of the process as one entry of this directory.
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

  // The length stays a string because it serves as part of the fixture name, as the ffmpeg
  // duration and, parsed, as the time range. The source is at 8000 Hz, while slices arrive at
  // 16000 samples per second.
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
    // Makes the recognizers beyond the first. They share the log, so requests are numbered across
    // the whole run and not per worker.
    work.more = [&] { return std::make_unique<StandInRecognizer>(log, answer); };
    work.workers = workers;
    work.limits = limits;
    return recognizeInSlices(*media_, sources, work);
  }

  std::unique_ptr<MediaFramework> media_;
};

TEST_F(SpeechRecognitionSlices, CutsEachSourceIntoTheSameSlicesWhateverTheWorkers) {
  struct Case {
    std::string seconds;
    double sliceSeconds;
    std::string slices;  // offset and sample count of each slice
  };
  // Counts are seconds * 16000: 100 s gives 45, 45 and 10 s, the last with 160000 samples, and
  // 45.01 s leaves a slice of 160. A length that divides evenly, such as 45 or 4 s, gets no empty
  // slice at the end.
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
                           [&](int, size_t samples, RecognitionHandler& handler) {
                             answerSampleCount(log, samples, handler);
                           },
                           limits);
      // Each source has its own list, with times counted from its own start, even though the
      // workers share the slices of both.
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
  // The expected count is the smallest that keeps the number of rounds. With 8 available, 9 slices
  // take 2 rounds, which 5 workers also manage; 17 slices take 3 rounds, enough for 6. No slices
  // or no available workers still gives 1.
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
  auto by_source = run({silence("100")}, 2, log, [&](int request, size_t samples,
                                                     RecognitionHandler& handler) {
    if (request % 2 == 0) return answerNoSpeech(0, handler);
    answerSampleCount(log, samples, handler);
  });
  // 100 s makes three slices, and requests 0 and 2 report no speech. With two workers it is not
  // fixed which slice is request 1, so only the number of segments is checked.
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
        [](int request, size_t, RecognitionHandler& handler) {
          // Returning without a report leaves the slice pending until it is cancelled or its 90 s
          // limit runs out. The 10 s bound below tells the two apart.
          if (request != 2) return;
          const RecognitionError failure{"colloquo.speech", 3, "the decoder failed"};
          handler(nullptr, &failure);
        },
        limits);
  } catch (const std::exception& e) {
    error = e.what();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(error, "the decoder failed");
  EXPECT_LT(seconds, 10.0) << "the running slices were not stopped";
  // Request 2 exists only once three have started, and the fourth worker may or may not have begun
  // by then, hence 3 or 4.
  EXPECT_GE(log.started, 3);
  EXPECT_LE(log.started, 4) << "a waiting slice started after the failure";
  for (const auto& task : log.tasks) EXPECT_EQ(task->cancels.load(), 1);
  EXPECT_EQ(threadCount(), threads_before);
}

TEST_F(SpeechRecognitionSlices, SliceThatNeverAnswersTimesOutWhileTheOthersComplete) {
  StandInLog log;
  RecognitionLimits limits;
  limits.sliceSeconds = 2.0;  // 5 slices
  // Long enough for the second worker to finish the other four slices while request 0 hangs. A
  // shorter limit could end the run early and leave fewer than five started.
  limits.timeoutSeconds = 1.5;
  std::string error;
  try {
    run({silence("10")}, 2, log,
        [&](int request, size_t samples, RecognitionHandler& handler) {
          if (request != 0) answerSampleCount(log, samples, handler);
        },
        limits);
  } catch (const CLIError& e) {
    error = e.message();
  }
  // One missing slice fails the whole run, although the other four were answered.
  EXPECT_EQ(error, kTimeoutMessage);
  EXPECT_EQ(log.started, 5);
  EXPECT_EQ(log.answered, 4);
}

TEST_F(SpeechRecognitionSlices, UnreadableSourceFailsWithTheMediaError) {
  StandInLog log;
  MediaTrack track;
  track.assetPath = "/nonexistent/recording.m4a";
  track.streamIndex = 0;
  try {
    run({SpeechSource{track, TimeRange{0, 10}}}, 2, log,
        [&](int, size_t samples, RecognitionHandler& handler) {
          answerSampleCount(log, samples, handler);
        });
    ADD_FAILURE() << "no error";
  } catch (const PlatformError& e) {
    EXPECT_EQ(std::string(e.what()), "/nonexistent/recording.m4a: No such file or directory");
  }
  // The source is opened before a recognizer is asked for anything, so a read failure leaves no
  // request behind.
  EXPECT_EQ(log.started, 0);
}

}  // namespace
}  // namespace colloquo
