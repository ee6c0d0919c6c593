#include "speech/deadline.h"

#include <pthread.h>

#include <algorithm>

namespace colloquo {
namespace {

bool readClock(clockid_t clock, double& seconds) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return false;
  seconds = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
  return true;
}

}  // namespace

Deadline::Deadline(double seconds, Clock clock)
    : seconds_(seconds), last_look_(std::chrono::steady_clock::now()) {
  if (clock == Clock::kThreadProcessor &&
      ::pthread_getcpuclockid(::pthread_self(), &thread_clock_) == 0 &&
      readClock(thread_clock_, thread_start_)) {
    use_thread_clock_ = true;
  }
}

double Deadline::spentSeconds() {
  if (use_thread_clock_) {
    double now = 0;
    // A failed reading keeps the last one.
    if (readClock(thread_clock_, now)) spent_ = now - thread_start_;
    return spent_;
  }
  const auto now = std::chrono::steady_clock::now();
  running_ += std::min(std::chrono::duration<double>(now - last_look_).count(), kLongestGapSeconds);
  last_look_ = now;
  spent_ = running_;
  return spent_;
}

bool Deadline::passed() {
  if (!passed_ && spentSeconds() >= seconds_) passed_ = true;
  return passed_;
}

double Deadline::nextLookSeconds() const {
  return std::min(kLookSeconds, std::max(seconds_ - spent_, 1e-4));
}

}  // namespace colloquo
