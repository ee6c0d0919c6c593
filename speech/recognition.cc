#include "speech/recognition.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "library/errors.h"
#include "speech/crosstalk.h"
#include "speech/other_side_window.h"
#include "speech/speech_regions.h"

namespace colloquo {
namespace {

constexpr const char* kPermissionMessage =
    "Speech permission denied or restricted. Allow this CLI/terminal in System Settings > "
    "Privacy & Security > Speech Recognition, then retry.";
constexpr const char* kTimeoutMessage =
    "Apple speech recognition timed out on a 45-second slice; no partial transcript was cached.";

// Slice times are whole ticks of 1/600 s, so slice starts never drift.
constexpr double kTimescale = kSliceTimescale;
constexpr double kPhraseGapSeconds = 1.2;
constexpr double kPhraseSpanSeconds = 8.0;
// Word times are frame counts divided by a frame rate; a gap of exactly 1.2 s
// must not read as 1.2000000000000002.
constexpr double kTimeTolerance = 1e-9;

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
    segment.end = offset + last_end;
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

std::vector<Segment> recognize(std::span<const int16_t> samples, SpeechRecognizer& recognizer,
                               double offset, const RecognitionLimits& limits,
                               const CancelFlag* cancel) {
  static const CancelFlag never;
  const CancelFlag& flag = cancel != nullptr ? *cancel : never;
  // A slice taken just before another one failed does not start.
  if (flag.isSet()) throw SliceCancelled();
  Deadline deadline(limits.timeoutSeconds, *limits.clock);
  std::vector<WordSegment> words;
  try {
    words = recognizer.recognize(samples, deadline, flag);
  } catch (...) {
    // Whatever stopped the request first decides its outcome; an error met
    // while it was stopping is not it.
    if (!flag.isSet() && !deadline.hasPassed()) throw;
  }
  if (flag.isSet()) throw SliceCancelled();
  if (deadline.hasPassed()) throw CLIError(kTimeoutMessage);
  return phrasesFromWords(words, offset);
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
  SpeechSamples samples;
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
    cancel_.cancel();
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

  // Set by the first failure; running slices look at it.
  const CancelFlag& cancelFlag() const { return cancel_; }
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
  CancelFlag cancel_;
};

struct PlannedSlice {
  size_t source;
  SliceTicks ticks;
};

// One source's part of the plan and its ties to the other side.
struct SourceSlices {
  size_t first = 0;  // its slices in the plan: [first, end)
  size_t end = 0;
  // The other side this source hears, and the number there of this
  // source's sample 0.
  OtherSideWindow* hears = nullptr;
  long long shift = 0;
  // The windows of the sources that hear this one.
  std::vector<OtherSideWindow*> heardBy;
};

// Ends both sides' waits however the slicing of a source ends.
class WindowEnds {
 public:
  explicit WindowEnds(const SourceSlices& slices) : slices_(slices) {}
  ~WindowEnds() {
    for (OtherSideWindow* window : slices_.heardBy) window->finish();
    if (slices_.hears != nullptr) slices_.hears->close();
  }

 private:
  const SourceSlices& slices_;
};

// Decodes a source once and cuts its samples into its planned slices,
// turning down the other side's echo in each where it hears one. True once
// every slice is queued; false when the run failed meanwhile.
bool sliceSource(MediaFramework& media, const SpeechSource& source,
                 const std::vector<PlannedSlice>& plan, const SourceSlices& slices,
                 SlicePool& pool) {
  const WindowEnds ends(slices);
  size_t next = slices.first;
  const size_t end = slices.end;
  auto slice_end = [&](size_t i) { return sampleAt(plan[i].ticks.start + plan[i].ticks.length); };
  const size_t search = static_cast<size_t>(kCutSearchSeconds * kSpeechSampleRate);
  size_t begin = sampleAt(plan[next].ticks.start);  // the current slice's first sample
  SpeechSamples buffer;
  buffer.reserve(slice_end(next) - begin);
  std::vector<int16_t> other;  // the other side around the current slice
  bool stopped = false;
  // Hands over the first `cut` samples of the buffer as the current slice;
  // the rest begins the next one.
  auto hand_over = [&](size_t cut) {
    SpeechSamples rest;
    if (next + 1 < end) rest.reserve(slice_end(next + 1) - begin - cut);
    rest.assign(buffer.begin() + static_cast<long>(cut), buffer.end());
    buffer.resize(cut);
    if (slices.hears != nullptr && !buffer.empty()) {
      const long long at = slices.shift + static_cast<long long>(begin);
      const OtherSideReach reach = otherSideReach(buffer.size());
      const long long first = slices.hears->copy(at + reach.first, at + reach.end, other);
      const OtherSide side{other.data(), other.size(), at - first};
      quietenCrosstalk(buffer.data(), buffer.size(),
                       crosstalkRanges(buffer.data(), buffer.size(), side));
    }
    const double offset = static_cast<double>(begin) / kSpeechSampleRate;
    if (!pool.push(SliceJob{next, std::move(buffer), offset})) stopped = true;
    ++next;
    begin += cut;
    buffer = std::move(rest);
  };
  media.decodeSpeechRange(source.track, source.range, [&](const int16_t* samples, size_t count) {
    for (OtherSideWindow* window : slices.heardBy) window->append(samples, count);
    while (count > 0 && next < end && !stopped) {
      const size_t full = slice_end(next) - begin;
      size_t n = std::min(full - buffer.size(), count);
      buffer.insert(buffer.end(), samples, samples + n);
      samples += n;
      count -= n;
      if (buffer.size() < full) continue;
      size_t cut = full;
      if (next + 1 < end) cut = quietestCut(buffer.data(), full, full > search ? full - search : 0);
      hand_over(cut);
    }
    return next < end && !stopped;
  });
  // A track that ends early leaves the rest of its slices short or empty.
  while (next < end && !stopped) hand_over(buffer.size());
  return !stopped;
}

// Ties each source to the other side it hears: a window of that side's
// audio, fed by the thread that slices that side.
std::vector<std::unique_ptr<OtherSideWindow>> tieHearingSources(
    const std::vector<SpeechSource>& sources, const std::vector<PlannedSlice>& plan,
    const RecognitionLimits& limits, std::vector<SourceSlices>& slices) {
  std::vector<std::unique_ptr<OtherSideWindow>> windows;
  // The longest slice: planned at sliceSeconds, started up to
  // kCutSearchSeconds early. The window holds what that slice's analysis
  // reads, and as much again, so that the other side's decoding goes on
  // while a slice is analysed.
  const size_t longest =
      sampleAt(std::llround((limits.sliceSeconds + kCutSearchSeconds) * kTimescale));
  const OtherSideReach reach = otherSideReach(longest);
  const size_t capacity = 2 * static_cast<size_t>(reach.end - reach.first);
  for (size_t s = 0; s < sources.size(); ++s) {
    if (!sources[s].hears || *sources[s].hears >= s) continue;
    const size_t h = *sources[s].hears;
    if (slices[s].first == slices[s].end) continue;
    const long long shift =
        std::llround((sources[s].range.start - sources[h].range.start) * kSpeechSampleRate);
    // The first slice's analysis reaches back as every slice's does.
    const long long first = static_cast<long long>(sampleAt(plan[slices[s].first].ticks.start));
    windows.push_back(
        std::make_unique<OtherSideWindow>(capacity, shift + first + otherSideReach(1).first));
    OtherSideWindow* window = windows.back().get();
    slices[s].hears = window;
    slices[s].shift = shift;
    // A side without slices is never decoded: the echo of nothing.
    if (slices[h].first == slices[h].end) {
      window->finish();
    } else {
      slices[h].heardBy.push_back(window);
    }
  }
  return windows;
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
  std::vector<SourceSlices> slices(sources.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    SourceSlices& of = slices[plan[i].source];
    if (of.first == of.end) of.first = i;
    of.end = i + 1;
  }
  const std::vector<std::unique_ptr<OtherSideWindow>> windows =
      tieHearingSources(sources, plan, work.limits, slices);
  // Every source is sliced on a thread of its own, so that a side and its
  // echo in the other are decoded side by side.
  std::atomic<size_t> slicing{0};
  for (const SourceSlices& of : slices) slicing += of.first != of.end ? 1 : 0;
  std::vector<std::thread> threads;
  for (size_t s = 0; s < sources.size(); ++s) {
    if (slices[s].first == slices[s].end) continue;
    threads.emplace_back(guarded([&, s] {
      if (sliceSource(media, sources[s], plan, slices[s], pool) && --slicing == 0) {
        pool.allQueued();
      }
    }));
  }
  for (size_t w = 0; w < workers; ++w) {
    // Without a factory the first worker takes every slice.
    if (w > 0 && !work.more) break;
    threads.emplace_back(guarded([&, w] {
      std::unique_ptr<SpeechRecognizer> own;
      if (w > 0) own = work.more();
      SpeechRecognizer& recognizer = w > 0 ? *own : *work.first;
      while (std::optional<SliceJob> job = pool.take()) {
        const PlannedSlice& slice = plan[job->index];
        std::vector<Segment> segments;
        try {
          segments = recognize(job->samples, recognizer, job->offset, work.limits,
                               &pool.cancelFlag());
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
