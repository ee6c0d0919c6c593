// A request's deadline on an injected work clock, and the thread processor
// clock that production requests count on.
#include "speech/deadline.h"

#include <time.h>

namespace colloquo {
namespace {

class ThreadProcessorClock final : public WorkClock {
 public:
  double seconds() override {
    // A failed reading (not known to happen on Linux) keeps the thread's
    // last one, so a deadline never jumps; the cancel flag still stops it.
    thread_local double last = 0;
    timespec now{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) == 0) {
      last = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
    }
    return last;
  }
};

}  // namespace

WorkClock& threadProcessorClock() {
  static ThreadProcessorClock clock;
  return clock;
}

Deadline::Deadline(double seconds, WorkClock& clock)
    : seconds_(seconds), clock_(clock), start_(clock.seconds()) {}

bool Deadline::passed() {
  if (!passed_ && clock_.seconds() - start_ >= seconds_) passed_ = true;
  return passed_;
}

}  // namespace colloquo
