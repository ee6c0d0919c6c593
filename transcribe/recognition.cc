#include "transcribe/recognition.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "library/errors.h"
#include "transcribe/crosstalk.h"
#include "transcribe/speech_regions.h"

namespace colloquo {
namespace {

constexpr const char* kPermissionMessage =
    "Speech permission denied or restricted. Allow this CLI/terminal in System Settings > "
    "Privacy & Security > Speech Recognition, then retry.";
constexpr const char* kUnavailableMessage =
    "Apple speech recognition is currently unavailable. Retry later or use a local Whisper "
    "model.";
constexpr const char* kTimeoutMessage =
    "Apple speech recognition timed out on a 45-second slice; no partial transcript was cached.";

// Slice times are whole ticks of 1/600 s, so slice starts never drift.
constexpr double kTimescale = kSliceTimescale;
constexpr double kPhraseGapSeconds = 1.2;
constexpr double kPhraseSpanSeconds = 8.0;
// A slice's time-out looks at the time spent every tick; a gap longer than
// the longest tick between two looks counts as the longest tick.
constexpr double kTimeoutTickSeconds = 0.05;
constexpr double kLongestTickSeconds = 0.25;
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

  // Waits until the slice completes or has been at work for `seconds`; true
  // when it completed. Time at work is the task's own processor time when it
  // measures it, else the time that passes while this process runs: the
  // clock is read in short ticks and a longer gap between two readings (the
  // process was stopped, then continued) counts as one tick.
  bool waitForCompletion(double seconds, const RecognitionTask* task) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(lock_);
    double running = 0;
    Clock::time_point last = Clock::now();
    for (;;) {
      const double spent = task != nullptr ? task->processorSeconds() : -1;
      const double at_work = spent >= 0 ? spent : running;
      if (at_work >= seconds) return false;
      const double wait = std::min(kTimeoutTickSeconds, std::max(seconds - at_work, 1e-4));
      if (completed_.wait_for(lock, std::chrono::duration<double>(wait),
                              [this] { return !continuation_.has_value(); }))
        return true;
      const Clock::time_point now = Clock::now();
      running += std::min(std::chrono::duration<double>(now - last).count(),
                          kLongestTickSeconds);
      last = now;
    }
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

// Thrown into a slice's waiting side when another slice has failed.
struct SliceCancelled {};

// The slices being recognized, so that the first failure can stop them all.
class Cancellation {
 public:
  // False when everything is already cancelled (the slice must not start).
  bool add(const std::shared_ptr<RecognitionState>& state) {
    std::lock_guard<std::mutex> lock(lock_);
    if (cancelled_) return false;
    active_.push_back(state);
    return true;
  }
  void remove(const std::shared_ptr<RecognitionState>& state) {
    std::lock_guard<std::mutex> lock(lock_);
    active_.erase(std::remove(active_.begin(), active_.end(), state), active_.end());
  }
  // Completes every running slice as cancelled, which cancels its task.
  void cancelAll() {
    std::vector<std::shared_ptr<RecognitionState>> active;
    {
      std::lock_guard<std::mutex> lock(lock_);
      cancelled_ = true;
      active.swap(active_);
    }
    for (auto& state : active) state->finish(std::make_exception_ptr(SliceCancelled()));
  }

 private:
  std::mutex lock_;
  bool cancelled_ = false;
  std::vector<std::shared_ptr<RecognitionState>> active_;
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

// One slice's recognition; throws SliceCancelled when `cancellation` stops it.
std::vector<Segment> recognizeSlice(std::shared_ptr<const SpeechSamples> samples,
                                    SpeechRecognizer& recognizer, double offset,
                                    const RecognitionLimits& limits,
                                    Cancellation* cancellation) {
  std::promise<std::vector<Segment>> promise;
  std::future<std::vector<Segment>> outcome = promise.get_future();
  auto state = std::make_shared<RecognitionState>(std::move(promise));
  if (cancellation != nullptr && !cancellation->add(state)) throw SliceCancelled();
  struct Unregister {
    Cancellation* cancellation;
    const std::shared_ptr<RecognitionState>& state;
    ~Unregister() {
      if (cancellation != nullptr) cancellation->remove(state);
    }
  } unregister{cancellation, state};

  // The handler may be called after this function has returned (a late
  // result, a second final result); it owns its share of the state.
  std::shared_ptr<RecognitionTask> task = recognizer.recognitionTask(
      std::move(samples),
      [state, offset](const RecognitionResult* result, const RecognitionError* error) {
        handleRecognitionResult(offset, *state, result, error);
      });
  state->attachTask(task);

  // The time-out waits on its own thread and leaves as soon as the slice
  // completes, so nothing outlives the slice by the full time-out.
  const double timeout = limits.timeoutSeconds;
  std::thread timer([state, timeout, task] {
    if (!state->waitForCompletion(timeout, task.get())) {
      state->finish(std::make_exception_ptr(CLIError(kTimeoutMessage)));
    }
  });
  struct Joiner {
    std::thread& thread;
    ~Joiner() { thread.join(); }
  } joiner{timer};
  return outcome.get();
}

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

std::vector<Segment> recognize(std::shared_ptr<const SpeechSamples> samples,
                               SpeechRecognizer& recognizer, double offset,
                               const RecognitionLimits& limits) {
  return recognizeSlice(std::move(samples), recognizer, offset, limits, nullptr);
}

size_t sliceWorkers(size_t available, size_t slices) {
  if (slices == 0) return 1;
  available = std::clamp<size_t>(available, 1, slices);
  const size_t rounds = (slices + available - 1) / available;
  return (slices + rounds - 1) / rounds;
}

std::vector<SliceTicks> sliceTicks(double duration_seconds, const RecognitionLimits& limits) {
  std::vector<SliceTicks> slices;
  if (!(duration_seconds > 0) || !std::isfinite(duration_seconds)) return slices;
  const long long total = std::llround(duration_seconds * kTimescale);
  const long long step = std::max(1LL, std::llround(limits.sliceSeconds * kTimescale));
  for (long long start = 0; start < total; start += step) {
    slices.push_back(SliceTicks{start, std::min(total - start, step)});
  }
  return slices;
}

namespace {

// The first sample of the slice that starts at `ticks`.
size_t sampleAt(long long ticks) {
  return static_cast<size_t>(std::llround(static_cast<double>(ticks) * kSpeechSampleRate / kTimescale));
}

struct SliceJob {
  size_t index = 0;  // among all sources' slices
  std::shared_ptr<const SpeechSamples> samples;
  double offset = 0;  // where the slice starts in its source, seconds
};

// A slice ends at the quietest moment of the last seconds before its planned
// end (quietestCut), so that no word is cut in two; the next slice starts
// there. Slices stay at most 45 s long; the last one takes what remains.
constexpr double kCutSearchSeconds = 4.0;

// The shared state of one recognizeInSlices call. The decoding thread fills
// a queue of at most `capacity` slices; workers take them in order.
class SlicePool {
 public:
  SlicePool(size_t slices, size_t capacity) : results_(slices), capacity_(capacity) {}

  // Waits for room; false once the run has failed.
  bool push(SliceJob job) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [&] { return failed_ || queue_.size() < capacity_; });
    if (failed_) return false;
    queue_.push_back(std::move(job));
    changed_.notify_all();
    return true;
  }

  void allQueued() {
    std::lock_guard<std::mutex> lock(lock_);
    all_queued_ = true;
    changed_.notify_all();
  }

  // The next slice; none when everything is taken or the run has failed.
  std::optional<SliceJob> take() {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [&] { return failed_ || !queue_.empty() || all_queued_; });
    if (failed_ || queue_.empty()) return std::nullopt;
    SliceJob job = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return job;
  }

  void complete(size_t index, std::vector<Segment> segments, double seconds) {
    std::lock_guard<std::mutex> lock(lock_);
    results_[index] = std::move(segments);
    ++done_;
    seconds_done_ += seconds;
    changed_.notify_all();
  }

  // Keeps the first failure and stops everything else.
  void fail(std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (failed_) return;
      failed_ = true;
      error_ = error;
      queue_.clear();
      changed_.notify_all();
    }
    cancellation_.cancelAll();
  }

  void threadEnded() {
    std::lock_guard<std::mutex> lock(lock_);
    ++ended_;
    changed_.notify_all();
  }

  // Waits up to `seconds` for a change; the progress so far.
  RecognitionProgress wait(double seconds, size_t threads, bool& finished) {
    std::unique_lock<std::mutex> lock(lock_);
    const size_t done_before = done_;
    changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return ended_ == threads || done_ != done_before; });
    finished = ended_ == threads;
    RecognitionProgress progress;
    progress.slicesDone = done_;
    progress.secondsDone = seconds_done_;
    return progress;
  }

  Cancellation& cancellation() { return cancellation_; }
  std::exception_ptr error() const { return error_; }
  std::vector<std::vector<Segment>>& results() { return results_; }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<SliceJob> queue_;
  std::vector<std::vector<Segment>> results_;
  const size_t capacity_;
  bool all_queued_ = false;
  bool failed_ = false;
  std::exception_ptr error_;
  size_t done_ = 0;
  double seconds_done_ = 0;
  size_t ended_ = 0;
  Cancellation cancellation_;
};

struct PlannedSlice {
  size_t source;
  SliceTicks ticks;
};

// Decodes each source once and cuts its samples into the planned slices.
void decodeSlices(MediaFramework& media, const std::vector<SpeechSource>& sources,
                  const std::vector<PlannedSlice>& plan, SlicePool& pool) {
  size_t next = 0;  // the plan's next slice
  // The whole audio of every source that another one hears.
  std::vector<SpeechSamples> heard(sources.size());
  std::vector<bool> keep(sources.size(), false);
  for (size_t s = 0; s < sources.size(); ++s) {
    if (sources[s].hears && *sources[s].hears < s) keep[*sources[s].hears] = true;
  }
  for (size_t s = 0; s < sources.size(); ++s) {
    const size_t first = next;
    size_t end = first;
    while (end < plan.size() && plan[end].source == s) ++end;
    if (first == end) continue;
    auto slice_end = [&](size_t i) { return sampleAt(plan[i].ticks.start + plan[i].ticks.length); };
    const size_t search = static_cast<size_t>(kCutSearchSeconds * kSpeechSampleRate);
    size_t begin = sampleAt(plan[next].ticks.start);  // the current slice's first sample
    auto buffer = std::make_shared<SpeechSamples>();
    buffer->reserve(slice_end(next) - begin);
    bool stopped = false;
    // Hands over the first `cut` samples of the buffer as the current slice;
    // the rest begins the next one.
    auto hand_over = [&](size_t cut) {
      auto rest = std::make_shared<SpeechSamples>();
      if (next + 1 < end) rest->reserve(slice_end(next + 1) - begin - cut);
      rest->assign(buffer->begin() + static_cast<long>(cut), buffer->end());
      buffer->resize(cut);
      if (sources[s].hears && keep[*sources[s].hears]) {
        const size_t h = *sources[s].hears;
        const long long shift =
            std::llround((sources[s].range.start - sources[h].range.start) * kSpeechSampleRate);
        OtherSide other{heard[h].data(), heard[h].size(), shift + static_cast<long long>(begin)};
        quietenCrosstalk(buffer->data(), buffer->size(),
                         crosstalkRanges(buffer->data(), buffer->size(), other));
      }
      const double offset = static_cast<double>(begin) / kSpeechSampleRate;
      if (!pool.push(SliceJob{next, std::move(buffer), offset})) stopped = true;
      ++next;
      begin += cut;
      buffer = std::move(rest);
    };
    media.decodeSpeechRange(sources[s].track, sources[s].range,
                            [&](const int16_t* samples, size_t count) {
                              if (keep[s]) heard[s].insert(heard[s].end(), samples, samples + count);
                              while (count > 0 && next < end && !stopped) {
                                const size_t full = slice_end(next) - begin;
                                size_t n = std::min(full - buffer->size(), count);
                                buffer->insert(buffer->end(), samples, samples + n);
                                samples += n;
                                count -= n;
                                if (buffer->size() < full) continue;
                                size_t cut = full;
                                if (next + 1 < end) {
                                  cut = quietestCut(buffer->data(), full,
                                                    full > search ? full - search : 0);
                                }
                                hand_over(cut);
                              }
                              return next < end && !stopped;
                            });
    if (stopped) return;
    // A track that ends early leaves the rest of its slices short or empty.
    while (next < end && !stopped) hand_over(buffer->size());
    if (stopped) return;
  }
  pool.allQueued();
}

}  // namespace

std::vector<std::vector<Segment>> recognizeInSlices(MediaFramework& media,
                                                    const std::vector<SpeechSource>& sources,
                                                    const SliceWork& work) {
  std::vector<PlannedSlice> plan;
  double total_seconds = 0;
  for (size_t s = 0; s < sources.size(); ++s) {
    for (const SliceTicks& ticks : sliceTicks(sources[s].range.duration, work.limits)) {
      plan.push_back(PlannedSlice{s, ticks});
      total_seconds += ticks.length / kTimescale;
    }
  }
  std::vector<std::vector<Segment>> by_source(sources.size());
  if (plan.empty()) return by_source;

  const size_t workers = sliceWorkers(work.workers, plan.size());
  SlicePool pool(plan.size(), workers);
  auto guarded = [&pool](auto body) {
    return [&pool, body] {
      try {
        body();
      } catch (...) {
        pool.fail(std::current_exception());
      }
      pool.threadEnded();
    };
  };
  std::vector<std::unique_ptr<SpeechRecognizer>> recognizers(workers);
  for (size_t w = 0; w < workers; ++w) {
    if (w == 0 && work.first != nullptr) continue;
    if (work.more) recognizers[w] = work.more();
  }
  std::vector<std::thread> threads;
  threads.emplace_back(guarded([&] { decodeSlices(media, sources, plan, pool); }));
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back(guarded([&, w] {
      SpeechRecognizer* recognizer = recognizers[w] ? recognizers[w].get() : work.first;
      if (w > 0 && !recognizers[w]) recognizer = nullptr;
      // A worker after the first without a recognizer leaves the slices to
      // the others.
      if (recognizer == nullptr && w > 0) return;
      if (recognizer == nullptr) throw CLIError(kUnavailableMessage);
      while (std::optional<SliceJob> job = pool.take()) {
        const PlannedSlice& slice = plan[job->index];
        std::vector<Segment> segments;
        try {
          segments = recognizeSlice(std::move(job->samples), *recognizer, job->offset, work.limits,
                                    &pool.cancellation());
        } catch (const SliceCancelled&) {
          return;
        }
        pool.complete(job->index, std::move(segments), slice.ticks.length / kTimescale);
      }
    }));
  }

  RecognitionProgress progress;
  progress.slicesTotal = plan.size();
  progress.secondsTotal = total_seconds;
  for (bool finished = false; !finished;) {
    RecognitionProgress now = pool.wait(1.0, threads.size(), finished);
    progress.slicesDone = now.slicesDone;
    progress.secondsDone = now.secondsDone;
    if (work.progress && !finished) work.progress(progress);
  }
  for (std::thread& thread : threads) thread.join();
  if (pool.error()) std::rethrow_exception(pool.error());

  for (size_t i = 0; i < plan.size(); ++i) {
    std::vector<Segment>& part = pool.results()[i];
    std::vector<Segment>& target = by_source[plan[i].source];
    target.insert(target.end(), std::make_move_iterator(part.begin()),
                  std::make_move_iterator(part.end()));
  }
  return by_source;
}

}  // namespace colloquo
