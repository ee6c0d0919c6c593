// When a recognition request gives up: its deadline, measured on the thread
// that does the work, and a flag that cancels it from any thread. The
// recognizer looks at both between pieces of its work.
#ifndef COLLOQUO_SPEECH_DEADLINE_H_
#define COLLOQUO_SPEECH_DEADLINE_H_

#include <atomic>
#include <chrono>
#include <ctime>

namespace colloquo {

// A time allowance for one request. Made, and asked, on the thread that runs
// the request; not thread-safe.
class Deadline {
 public:
  enum class Clock {
    // The processor time of the thread that made the deadline, counted from
    // then: it does not grow while the process is stopped (Ctrl-Z) or waits
    // for a processor, and it does grow while a decoder spins. Falls back to
    // kRunning where the thread's clock cannot be read.
    kThreadProcessor,
    // The time that passes while the process runs, for work done elsewhere
    // that the thread only waits for: each look adds the time since the one
    // before, at most kLongestGapSeconds, so a stop of the process counts as
    // one short gap. The thread looks at least every kLookSeconds while it
    // waits.
    kRunning,
  };
  static constexpr double kLookSeconds = 0.05;
  static constexpr double kLongestGapSeconds = 0.25;

  Deadline(double seconds, Clock clock);

  // Measures the time spent so far; true from the first look at which it
  // has reached the allowance on. Once true, stays true.
  bool passed();

  // Whether an earlier look found the deadline passed; does not measure.
  bool hasPassed() const { return passed_; }

  // How long a thread that waits for work done elsewhere may wait before it
  // looks again: kLookSeconds, or less when less remains.
  double nextLookSeconds() const;

 private:
  double spentSeconds();

  const double seconds_;
  bool use_thread_clock_ = false;
  clockid_t thread_clock_{};
  double thread_start_ = 0;
  std::chrono::steady_clock::time_point last_look_;
  double running_ = 0;
  double spent_ = 0;
  bool passed_ = false;
};

// Cancels requests from any thread; each request looks at it between pieces
// of its work.
class CancelFlag {
 public:
  void cancel() { set_.store(true); }
  bool isSet() const { return set_.load(); }

 private:
  std::atomic<bool> set_{false};
};

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_DEADLINE_H_
