#include "speech/recognition.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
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

namespace {

// A slice's words as segments, grouped as `grouping` says.
std::vector<Segment> segmentsFromWords(const std::vector<WordSegment>& words, double offset,
                                       WordGrouping grouping) {
  if (grouping == WordGrouping::kPhrases) return phrasesFromWords(words, offset);
  std::vector<Segment> each;
  for (const WordSegment& word : words) {
    Segment segment;
    segment.seconds = offset + word.timestamp;
    segment.end = offset + word.timestamp + word.duration;
    segment.text = word.substring;
    each.push_back(std::move(segment));
  }
  return each;
}

}  // namespace

std::vector<WordSegment> recognizeWords(std::span<const int16_t> samples,
                                        SpeechRecognizer& recognizer,
                                        const RecognitionLimits& limits,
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
  return words;
}

std::vector<Segment> recognize(std::span<const int16_t> samples, SpeechRecognizer& recognizer,
                               double offset, const RecognitionLimits& limits,
                               const CancelFlag* cancel, WordGrouping grouping) {
  return segmentsFromWords(recognizeWords(samples, recognizer, limits, cancel), offset, grouping);
}

std::string minutesAndSeconds(double seconds) {
  long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long>(seconds) : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

// "14/160 slices, 10:30 of 120:00 audio, about 3:40 left"; once a second
// pass has begun, "first pass 160/160, adapting 1 voice, second pass 12/80
// slices, about 2:10 left". Until the first slice is recognized the audio
// read so far moves the line instead ("0/14 slices, 0:00 of 10:00 audio,
// 1:30 read"). The estimate counts the audio still to recognize in either
// pass and waits for the first round of slices, one per worker: the slices
// of a round finish together, so an estimate from one of them alone would
// count the others' work as not begun.
std::string recognitionProgressText(const RecognitionProgress& p, double elapsed_seconds) {
  std::string text;
  if (p.adapting == 0 && p.secondSlicesTotal == 0) {
    text = std::to_string(p.slicesDone) + "/" + std::to_string(p.slicesTotal) + " slices, " +
           minutesAndSeconds(p.secondsDone) + " of " + minutesAndSeconds(p.secondsTotal) +
           " audio";
    if (p.slicesDone == 0 && p.secondsRead > 0) {
      text += ", " + minutesAndSeconds(p.secondsRead) + " read";
    }
  } else {
    text = "first pass " + std::to_string(p.slicesDone) + "/" + std::to_string(p.slicesTotal);
    if (p.adapting > 0) {
      text += ", adapting " + std::to_string(p.adapting) + (p.adapting == 1 ? " voice" : " voices");
    }
    if (p.secondSlicesTotal > 0) {
      text += ", second pass " + std::to_string(p.secondSlicesDone) + "/" +
              std::to_string(p.secondSlicesTotal) + " slices";
    }
  }
  const size_t round = std::min(std::max<size_t>(p.workers, 1), p.slicesTotal);
  const double done = p.secondsDone + p.secondSecondsDone;
  const double left_audio = (p.secondsTotal - p.secondsDone) +
                            (p.secondSecondsTotal - p.secondSecondsDone) +
                            p.secondSecondsUndecided;
  if (p.workers > 0 && p.slicesDone >= round && done > 0 && left_audio > 0) {
    double left = elapsed_seconds * left_audio / done;
    text += ", about " + minutesAndSeconds(std::ceil(left)) + " left";
  }
  return text;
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

struct PlannedSlice {
  size_t source;
  SliceTicks ticks;
};

// A piece of work for a worker: a slice's first pass (with its samples), a
// source's adaptation, or a slice's second pass.
struct Task {
  enum Kind { kFirst, kAdapt, kSecond };
  Kind kind = kFirst;
  size_t index = 0;  // the slice; the source for kAdapt
  SliceJob job;      // kFirst only
  AdaptationMethod method = AdaptationMethod::kNone;  // kAdapt only
};

// The shared state of one recognizeInSlices call. The decoding thread fills
// a queue of at most `capacity` first-pass slices; workers take them in
// order, and the second pass's work (which holds no samples in memory) from
// a queue of its own.
class SlicePool {
 public:
  SlicePool(const std::vector<PlannedSlice>& plan, size_t sources, size_t capacity,
            bool second_pass)
      : plan_(plan), results_(plan.size()), words_(plan.size()), offsets_(plan.size()),
        capacity_(capacity),
        second_pass_(second_pass), sources_(sources) {
    for (const PlannedSlice& slice : plan) {
      ++sources_[slice.source].slices;
      sources_[slice.source].seconds += slice.ticks.length / kTimescale;
    }
    for (Source& source : sources_) {
      source.open = source.slices > 0;
      open_ += source.open ? 1 : 0;
    }
  }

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

  // The next piece of work: a source's adaptation first (the most work
  // waits on it), then first-pass slices, then second-pass ones; but a
  // worker whose decoder holds the adapted model of `source` takes that
  // model's slices before first-pass ones, so that it loads another decoder
  // as seldom as it can. None once everything is done or the run has
  // failed.
  std::optional<Task> take(std::optional<size_t> source = std::nullopt) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [&] {
      return failed_ || !adapt_.empty() || !queue_.empty() || !second_.empty() ||
             (all_queued_ && open_ == 0);
    });
    if (failed_) return std::nullopt;
    Task task;
    auto held = std::find_if(second_.begin(), second_.end(), [&](const Task& t) {
      return source && plan_[t.index].source == *source;
    });
    if (!adapt_.empty()) {
      task = adapt_.front();
      adapt_.pop_front();
    } else if (held != second_.end()) {
      task = *held;
      second_.erase(held);
    } else if (!queue_.empty()) {
      task.kind = Task::kFirst;
      task.index = queue_.front().index;
      task.job = std::move(queue_.front());
      queue_.pop_front();
    } else if (!second_.empty()) {
      task = second_.front();
      second_.pop_front();
    } else {
      return std::nullopt;
    }
    changed_.notify_all();
    return task;
  }

  // A slice's first pass is done: its phrases, and its words when a second
  // pass may follow. The last slice of a source decides its second pass.
  void completeFirst(size_t index, double offset, std::vector<Segment> segments,
                     std::vector<WordSegment> words) {
    std::lock_guard<std::mutex> lock(lock_);
    const PlannedSlice& slice = plan_[index];
    Source& source = sources_[slice.source];
    results_[index] = std::move(segments);
    offsets_[index] = offset;
    for (const WordSegment& word : words) source.speech += word.duration;
    words_[index] = std::move(words);
    ++done_;
    seconds_done_ += slice.ticks.length / kTimescale;
    if (++source.firstDone == source.slices) {
      // One adapted pass, whatever the method: the MAP model learns from
      // the first pass's words straight away. Adapting by MLLR first and MAP
      // from the words of that pass recognized a side three times for about
      // a point less word error (speech/speaker_adaptation.h).
      const AdaptationMethod method =
          second_pass_ ? adaptationMethodFor(source.speech) : AdaptationMethod::kNone;
      if (method == AdaptationMethod::kNone) {
        closeLocked(source);
      } else {
        queueAdaptationLocked(slice.source, method);
      }
    }
    changed_.notify_all();
  }

  // A source's adaptation is over: with `adapted`, its slices go to the
  // second pass; without, it keeps its first pass and `warning` is shown.
  void adapted(size_t s, std::optional<AdaptedModel> adapted, const std::string& warning) {
    std::lock_guard<std::mutex> lock(lock_);
    Source& source = sources_[s];
    --adapting_;
    if (!adapted) {
      warnings_.push_back(warning);
      closeLocked(source);
    } else {
      source.model = std::move(*adapted);
      source.secondDone = 0;
      second_total_ += source.slices;
      second_seconds_total_ += source.seconds;
      for (size_t i = 0; i < plan_.size(); ++i) {
        if (plan_[i].source != s) continue;
        Task task;
        task.kind = Task::kSecond;
        task.index = i;
        second_.push_back(task);
      }
    }
    changed_.notify_all();
  }

  // A slice's adapted pass is done; its phrases replace the first pass's.
  void completeSecond(size_t index, std::vector<Segment> segments) {
    std::lock_guard<std::mutex> lock(lock_);
    const PlannedSlice& slice = plan_[index];
    Source& source = sources_[slice.source];
    results_[index] = std::move(segments);
    ++second_done_;
    second_seconds_done_ += slice.ticks.length / kTimescale;
    if (++source.secondDone == source.slices) closeLocked(source);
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
      adapt_.clear();
      second_.clear();
      changed_.notify_all();
    }
    cancel_.cancel();
  }

  void threadEnded() {
    std::lock_guard<std::mutex> lock(lock_);
    ++ended_;
    changed_.notify_all();
  }

  // Waits up to `seconds` for a change; the progress so far, and the
  // warnings not yet taken.
  RecognitionProgress wait(double seconds, size_t threads, bool& finished,
                           std::vector<std::string>& warnings) {
    std::unique_lock<std::mutex> lock(lock_);
    const size_t done_before = done_ + second_done_ + adapting_;
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      return ended_ == threads || done_ + second_done_ + adapting_ != done_before ||
             !warnings_.empty();
    });
    finished = ended_ == threads;
    warnings.swap(warnings_);
    warnings_.clear();
    RecognitionProgress progress;
    progress.slicesDone = done_;
    progress.secondsDone = seconds_done_;
    progress.secondsRead = static_cast<double>(samples_read_) / kSpeechSampleRate;
    progress.adapting = adapting_;
    progress.secondSlicesDone = second_done_;
    progress.secondSlicesTotal = second_total_;
    progress.secondSecondsDone = second_seconds_done_;
    progress.secondSecondsTotal = second_seconds_total_;
    if (second_pass_) {
      for (const Source& source : sources_) {
        if (source.open && source.firstDone < source.slices)
          progress.secondSecondsUndecided += source.seconds;
      }
    }
    return progress;
  }

  // Counts samples decoded from the recording, for the progress line only.
  void read(size_t samples) { samples_read_ += samples; }

  // Where slice `index` starts in its source, as the decoding thread cut it.
  double offsetOf(size_t index) {
    std::lock_guard<std::mutex> lock(lock_);
    return offsets_[index];
  }

  // What the second pass of slice `index` needs: its source's adapted
  // model.
  const AdaptedModel& modelOf(size_t index) {
    std::lock_guard<std::mutex> lock(lock_);
    return sources_[plan_[index].source].model;
  }

  // The first-pass words of every slice of `source`, in order; read only
  // once the source's first pass is over, so no lock is needed after.
  std::vector<std::pair<size_t, const std::vector<WordSegment>*>> wordsOf(size_t source) {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<std::pair<size_t, const std::vector<WordSegment>*>> words;
    for (size_t i = 0; i < plan_.size(); ++i) {
      if (plan_[i].source == source) words.emplace_back(i, &words_[i]);
    }
    return words;
  }

  // Set by the first failure; running slices look at it.
  const CancelFlag& cancelFlag() const { return cancel_; }
  std::exception_ptr error() const { return error_; }
  std::vector<std::vector<Segment>>& results() { return results_; }

 private:
  struct Source {
    size_t slices = 0;
    double seconds = 0;  // audio
    double speech = 0;   // recognized words, first pass
    size_t firstDone = 0;
    size_t secondDone = 0;
    bool open = false;  // more work may still come for it
    AdaptedModel model;
  };

  void queueAdaptationLocked(size_t s, AdaptationMethod method) {
    Task task;
    task.kind = Task::kAdapt;
    task.index = s;
    task.method = method;
    adapt_.push_back(task);
    ++adapting_;
  }

  void closeLocked(Source& source) {
    if (!source.open) return;
    source.open = false;
    --open_;
  }

  const std::vector<PlannedSlice>& plan_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<SliceJob> queue_;
  std::deque<Task> adapt_;
  std::deque<Task> second_;
  std::vector<std::vector<Segment>> results_;
  std::vector<std::vector<WordSegment>> words_;
  std::vector<double> offsets_;
  const size_t capacity_;
  const bool second_pass_;
  std::vector<Source> sources_;
  size_t open_ = 0;
  bool all_queued_ = false;
  bool failed_ = false;
  std::exception_ptr error_;
  size_t done_ = 0;
  double seconds_done_ = 0;
  size_t adapting_ = 0;
  size_t second_done_ = 0;
  size_t second_total_ = 0;
  double second_seconds_done_ = 0;
  double second_seconds_total_ = 0;
  std::vector<std::string> warnings_;
  size_t ended_ = 0;
  std::atomic<uint64_t> samples_read_{0};
  CancelFlag cancel_;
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
    pool.read(count);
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

namespace {

// The file where slice `index` waits for its second pass.
std::string waitingSliceFile(const std::string& folder, size_t index) {
  return folder + "/slice-" + std::to_string(index) + ".raw";
}

void writeSamples(const std::string& path, const SpeechSamples& samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
  out.flush();
  if (!out) throw errnoError(path, errno);
}

SpeechSamples readSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw errnoError(path, errno);
  const std::streamsize bytes = in.tellg();
  SpeechSamples samples(static_cast<size_t>(bytes) / sizeof(int16_t));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(samples.data()),
          static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
  if (!in) throw PlatformError(path, "the waiting slice could not be read back");
  return samples;
}

// What one worker runs with. A decoder holds its models in memory (tens of
// megabytes each), so a worker owns at most one: the first pass's, or the
// adapted model of the source it recognizes again. Moving to work for
// another model frees the decoder before the next one is loaded.
class Worker {
 public:
  // `given`: the caller's first-pass recognizer, kept by the caller for the
  // whole run (the first worker's), or null.
  Worker(SpeechRecognizer* given, const RecognizerFactory& more) : given_(given), more_(more) {}

  // The first pass's recognizer, loaded when the worker holds another.
  SpeechRecognizer& first() {
    if (given_ != nullptr) {
      release();
      return *given_;
    }
    if (own_ == nullptr || source_) {
      release();
      own_ = more_();
      if (own_ == nullptr) throw speechUnavailableError();
    }
    return *own_;
  }

  // The recognizer with the adapted model of `source`; `load` makes it
  // when the worker holds another.
  SpeechRecognizer& adapted(size_t source,
                            const std::function<std::unique_ptr<SpeechRecognizer>()>& load) {
    if (own_ == nullptr || source_ != source) {
      release();
      hold(source, load());
      if (own_ == nullptr) throw speechUnavailableError();
    }
    return *own_;
  }

  // Takes over a recognizer just loaded for `source`.
  void hold(size_t source, std::unique_ptr<SpeechRecognizer> recognizer) {
    release();
    own_ = std::move(recognizer);
    source_ = source;
  }

  // Frees the worker's own decoder, and gives its memory back, so that the
  // next one does not come on top of it.
  void release() {
    if (own_ == nullptr) return;
    own_.reset();
    source_.reset();
    malloc_trim(0);
  }

  // The adapted model the worker's decoder holds, if any.
  std::optional<size_t> source() const { return own_ != nullptr ? source_ : std::nullopt; }

 private:
  SpeechRecognizer* const given_;
  const RecognizerFactory& more_;
  std::unique_ptr<SpeechRecognizer> own_;
  std::optional<size_t> source_;  // unset: own_ is a first-pass recognizer
};

// Adapts `source` from its first pass and, when that works, leaves the
// worker holding a recognizer with the adapted model (loaded, so a model
// that cannot load keeps the first pass instead of failing the run).
void adaptSource(SlicePool& pool, const SecondPass& second, const Task& task, Worker& worker) {
  const size_t source = task.index;
  std::vector<AdaptationPiece> pieces;
  for (const auto& [index, words] : pool.wordsOf(source)) {
    const std::string file = waitingSliceFile(second.folder, index);
    pieces.push_back(AdaptationPiece{[file] { return readSamples(file); }, *words});
  }
  std::string reason;
  try {
    AdaptedModel model = second.adapt(source, pieces, task.method, pool.cancelFlag());
    std::unique_ptr<SpeechRecognizer> recognizer;
    // The adapted decoder takes the place of the one the worker holds.
    worker.release();
    try {
      if (second.recognizer) recognizer = second.recognizer(model);
    } catch (const std::exception&) {
      // Said below in the words of the adaptation, not of the service.
    }
    if (recognizer != nullptr) {
      worker.hold(source, std::move(recognizer));
      pool.adapted(source, std::move(model), "");
      return;
    }
    reason = "the adapted model could not be loaded";
  } catch (const AdaptationCancelled&) {
    throw SliceCancelled();
  } catch (const std::exception& error) {
    if (pool.cancelFlag().isSet()) throw SliceCancelled();
    reason = error.what();
  }
  const std::string name = source < second.names.size() ? second.names[source] : "a source";
  pool.adapted(source, std::nullopt,
               "Speaker adaptation of " + name + " did not work (" + reason +
                   "); it keeps the words of the first pass.");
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

  const SecondPass* second = work.second ? &*work.second : nullptr;
  const size_t workers = sliceWorkers(work.workers, plan.size());
  SlicePool pool(plan, sources.size(), workers, second != nullptr);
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
      Worker worker(w > 0 ? nullptr : work.first, work.more);
      // Loaded up front, so that the workers load their decoders side by side.
      worker.first();
      try {
        while (std::optional<Task> task = pool.take(worker.source())) {
          if (task->kind == Task::kFirst) {
            SliceJob& job = task->job;
            std::vector<WordSegment> words =
                recognizeWords(job.samples, worker.first(), work.limits, &pool.cancelFlag());
            std::vector<Segment> segments = segmentsFromWords(words, job.offset, work.grouping);
            if (second != nullptr) {
              writeSamples(waitingSliceFile(second->folder, job.index), job.samples);
            } else {
              words.clear();
            }
            pool.completeFirst(job.index, job.offset, std::move(segments), std::move(words));
          } else if (task->kind == Task::kAdapt) {
            adaptSource(pool, *second, *task, worker);
          } else {
            SpeechRecognizer& recognizer =
                worker.adapted(plan[task->index].source,
                               [&] { return second->recognizer(pool.modelOf(task->index)); });
            const std::string file = waitingSliceFile(second->folder, task->index);
            const SpeechSamples samples = readSamples(file);
            std::vector<WordSegment> words =
                recognizeWords(samples, recognizer, work.limits, &pool.cancelFlag());
            pool.completeSecond(task->index, phrasesFromWords(words, pool.offsetOf(task->index)));
            std::remove(file.c_str());
          }
        }
      } catch (const SliceCancelled&) {
        return;
      }
    }));
  }

  RecognitionProgress progress;
  progress.slicesTotal = plan.size();
  progress.secondsTotal = total_seconds;
  std::vector<std::string> warnings;
  for (bool finished = false; !finished;) {
    RecognitionProgress now = pool.wait(1.0, threads.size(), finished, warnings);
    now.slicesTotal = progress.slicesTotal;
    now.secondsTotal = progress.secondsTotal;
    now.workers = workers;
    now.secondsRead = std::min(now.secondsRead, total_seconds);
    progress = now;
    for (const std::string& warning : warnings) {
      if (work.warn) work.warn(warning);
    }
    warnings.clear();
    if (work.progress && !finished) work.progress(progress);
  }
  for (std::thread& thread : threads) thread.join();
  if (second != nullptr) {
    // Slices of sources that kept their first pass still wait.
    for (size_t i = 0; i < plan.size(); ++i) {
      std::remove(waitingSliceFile(second->folder, i).c_str());
    }
  }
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
