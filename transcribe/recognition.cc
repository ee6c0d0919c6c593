#include "transcribe/recognition.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "export/composition.h"
#include "library/errors.h"
#include "library/uuid.h"
#include "media/probe.h"

namespace colloquo {
namespace {

constexpr const char* kPermissionMessage =
    "Speech permission denied or restricted. Allow this CLI/terminal in System Settings > "
    "Privacy & Security > Speech Recognition, then retry.";
constexpr const char* kTimeoutMessage =
    "Apple speech recognition timed out on a 45-second slice; no partial transcript was cached.";
constexpr const char* kSliceMessage = "Cannot create speech slice.";

// Slice times are whole ticks of 1/600 s, so slice starts never drift.
constexpr double kTimescale = 600.0;
constexpr double kPhraseGapSeconds = 1.2;
constexpr double kPhraseSpanSeconds = 8.0;
// Word times are frame counts divided by a frame rate; a gap of exactly 1.2 s
// must not read as 1.2000000000000002.
constexpr double kTimeTolerance = 1e-9;

// One slice's recognition: completed exactly once, by the final result, a
// recognizer error or the time-out, whichever comes first.
class RecognitionState {
 public:
  explicit RecognitionState(std::promise<std::vector<Segment>> continuation)
      : continuation_(std::move(continuation)) {}

  // Keeps the task so completion can cancel it; cancels it at once when the
  // slice has already completed.
  void attachTask(std::shared_ptr<RecognitionTask> task) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (continuation_) {
        task_ = std::move(task);
        return;
      }
    }
    if (task) task->cancel();
  }

  void finish(std::vector<Segment> segments) {
    complete([&](std::promise<std::vector<Segment>>& p) { p.set_value(std::move(segments)); });
  }

  void finish(std::exception_ptr error) {
    complete([&](std::promise<std::vector<Segment>>& p) { p.set_exception(error); });
  }

  // Waits until the slice completes or `seconds` pass; true when it completed.
  bool waitForCompletion(double seconds) {
    std::unique_lock<std::mutex> lock(lock_);
    return completed_.wait_for(lock, std::chrono::duration<double>(seconds),
                               [this] { return !continuation_.has_value(); });
  }

 private:
  template <typename Resume>
  void complete(Resume resume) {
    std::optional<std::promise<std::vector<Segment>>> continuation;
    std::shared_ptr<RecognitionTask> task;
    {
      std::lock_guard<std::mutex> lock(lock_);
      continuation.swap(continuation_);
      task.swap(task_);
    }
    // Never under the lock: a task may call back into this state while it
    // is cancelled, and the waiting side runs on as soon as it is resumed.
    if (task) task->cancel();
    if (!continuation) return;
    completed_.notify_all();
    resume(*continuation);
  }

  std::mutex lock_;
  std::condition_variable completed_;
  std::optional<std::promise<std::vector<Segment>>> continuation_;
  std::shared_ptr<RecognitionTask> task_;
};

void handleRecognitionResult(double offset, RecognitionState& state,
                             const RecognitionResult* result, const RecognitionError* error) {
  if (result != nullptr && result->isFinal) {
    state.finish(phrasesFromWords(result->segments, offset));
    return;
  }
  if (error == nullptr) return;
  if (error->domain == kNoSpeechErrorDomain && error->code == kNoSpeechErrorCode) {
    state.finish(std::vector<Segment>());
    return;
  }
  std::string description = error->description;
  if (description.empty()) {
    description = "Speech recognition failed (" + error->domain + " error " +
                  std::to_string(error->code) + ").";
  }
  state.finish(std::make_exception_ptr(PlatformError(description)));
}

// Removes a slice file on every way out; removal errors are ignored.
class SliceFile {
 public:
  explicit SliceFile(std::string path) : path_(std::move(path)) {}
  ~SliceFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  SliceFile(const SliceFile&) = delete;
  SliceFile& operator=(const SliceFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

void authorizeSpeech(SpeechService& speech) {
  if (speech.requestAuthorization() != SpeechAuthorizationStatus::kAuthorized)
    throw CLIError(kPermissionMessage);
}

std::vector<Segment> phrasesFromWords(const std::vector<WordSegment>& words, double offset) {
  std::vector<Segment> phrases;
  std::string text;
  bool empty = true;
  double group_start = 0.0;
  double last_end = 0.0;
  auto close = [&] {
    Segment segment;
    segment.seconds = offset + group_start;
    segment.text = text;
    phrases.push_back(std::move(segment));
    text.clear();
    empty = true;
  };
  for (const WordSegment& word : words) {
    if (!empty && (word.timestamp - last_end > kPhraseGapSeconds + kTimeTolerance ||
                   word.timestamp - group_start >= kPhraseSpanSeconds - kTimeTolerance)) {
      close();
    }
    if (empty) {
      group_start = word.timestamp;
    } else {
      text += ' ';
    }
    text += word.substring;
    empty = false;
    last_end = word.timestamp + word.duration;
  }
  if (!empty) close();
  return phrases;
}

std::vector<Segment> recognize(const std::string& slice_file, SpeechRecognizer& recognizer,
                               double offset, const RecognitionLimits& limits) {
  std::promise<std::vector<Segment>> promise;
  std::future<std::vector<Segment>> outcome = promise.get_future();
  auto state = std::make_shared<RecognitionState>(std::move(promise));

  // The handler may be called after this function has returned (a late
  // result, a second final result); it owns its share of the state.
  std::shared_ptr<RecognitionTask> task = recognizer.recognitionTask(
      slice_file, [state, offset](const RecognitionResult* result, const RecognitionError* error) {
        handleRecognitionResult(offset, *state, result, error);
      });
  state->attachTask(std::move(task));

  // The time-out waits on its own thread and leaves as soon as the slice
  // completes, so nothing outlives the slice by the full time-out.
  const double timeout = limits.timeoutSeconds;
  std::thread timer([state, timeout] {
    if (!state->waitForCompletion(timeout)) {
      state->finish(std::make_exception_ptr(CLIError(kTimeoutMessage)));
    }
  });
  struct Joiner {
    std::thread& thread;
    ~Joiner() { thread.join(); }
  } joiner{timer};
  return outcome.get();
}

std::vector<Segment> recognizeInSlices(const Context& ctx, const std::string& file,
                                       SpeechRecognizer& recognizer,
                                       const std::string& work_directory,
                                       const RecognitionLimits& limits) {
  MediaFacts facts = loadMedia(*ctx.media, file);
  if (!(facts.durationSeconds > 0)) return {};
  if (facts.audioTracks.empty()) throw CLIError(kSliceMessage);

  AudioSource source{facts.audioTracks.front(), "other"};
  const AudioComposition composition = composeAudio({source}, facts.durationSeconds);
  const long long total_ticks = std::llround(facts.durationSeconds * kTimescale);
  const long long slice_ticks = std::max(1LL, std::llround(limits.sliceSeconds * kTimescale));

  std::vector<Segment> segments;
  for (long long start = 0; start < total_ticks; start += slice_ticks) {
    const long long length = std::min(total_ticks - start, slice_ticks);
    SliceFile slice(work_directory + "/slice-" + newUUIDString() + ".m4a");
    ExportSession session = makeExportSession(composition);
    session.timeRange = TimeRange{start / kTimescale, length / kTimescale};
    runExport(ctx, session, slice.path());
    std::vector<Segment> part = recognize(slice.path(), recognizer, start / kTimescale, limits);
    segments.insert(segments.end(), std::make_move_iterator(part.begin()),
                    std::make_move_iterator(part.end()));
  }
  return segments;
}

}  // namespace colloquo
