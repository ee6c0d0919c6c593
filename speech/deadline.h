// When a recognition request gives up: its deadline, counted on a clock of
// the work the request does, and a flag that cancels it from any thread. The
// recognizer looks at both between pieces of its work.
#ifndef COLLOQUO_SPEECH_DEADLINE_H_
#define COLLOQUO_SPEECH_DEADLINE_H_

#include <atomic>

namespace colloquo {

// The time a request's work has taken, read on the thread that does the
// work: seconds from a start of the clock's own choosing.
class WorkClock {
 public:
  virtual ~WorkClock() = default;
  virtual double seconds() = 0;
};

// The processor time of the calling thread. It does not grow while the
// process is stopped (Ctrl-Z) or waits for a processor, and it does grow
// while a decoder spins, so a slice's time-out counts only the work spent on
// it. One instance serves every thread.
WorkClock& threadProcessorClock();

// A time allowance for one request. Made, and asked, on the thread that runs
// the request; not thread-safe.
class Deadline {
 public:
  // Counts from now on `clock`, which outlives the deadline.
  Deadline(double seconds, WorkClock& clock);

  // Reads the clock; true from the first look at which the allowance is
  // spent on. Once true, stays true.
  bool passed();

  // Whether an earlier look found the deadline passed; does not read the
  // clock.
  bool hasPassed() const { return passed_; }

 private:
  const double seconds_;
  WorkClock& clock_;
  const double start_;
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
