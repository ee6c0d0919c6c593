// A bounded stretch of the other side's audio between two threads.
#include "speech/other_side_window.h"

#include <algorithm>

namespace colloquo {

// A capacity of at least 1 lets append make progress even when 0 is asked for.
OtherSideWindow::OtherSideWindow(size_t capacity, long long first)
    : capacity_(std::max<size_t>(capacity, 1)), drop_before_(first) {
  held_.reserve(capacity_);
}

void OtherSideWindow::append(const int16_t* samples, size_t count) {
  std::unique_lock<std::mutex> lock(lock_);
  while (count > 0 && !closed_) {
    // Samples nobody will ask for are only counted, never stored, so skipping them needs no room.
    if (produced_ < drop_before_) {
      const size_t skip = static_cast<size_t>(
          std::min<long long>(static_cast<long long>(count), drop_before_ - produced_));
      samples += skip;
      count -= skip;
      produced_ += static_cast<long long>(skip);
      continue;
    }
    // Room comes from the slicing side dropping what it has read, or from a
    // request that skips ahead.
    changed_.wait(lock, [&] {
      return closed_ || held_.size() < capacity_ || produced_ < drop_before_;
    });
    // Back to the top of the loop, which ends on close or skips the samples now unwanted.
    if (closed_ || produced_ < drop_before_) continue;
    // Takes only what fits; a chunk larger than the window goes in over several rounds.
    const size_t n = std::min(count, capacity_ - held_.size());
    held_.insert(held_.end(), samples, samples + n);
    samples += n;
    count -= n;
    produced_ += static_cast<long long>(n);
    most_held_ = std::max(most_held_, held_.size());
    changed_.notify_all();
  }
}

void OtherSideWindow::finish() {
  std::lock_guard<std::mutex> lock(lock_);
  finished_ = true;
  changed_.notify_all();
}

long long OtherSideWindow::copy(long long first, long long end, std::vector<int16_t>& out) {
  std::unique_lock<std::mutex> lock(lock_);
  const long long from = std::max(first, 0LL);
  // With samples 100 to 149 held, a first of 120 erases 20 and a first of 400 erases all 50;
  // append then skips up to 400.
  if (first > drop_before_) {
    drop_before_ = first;
    const long long held_first = produced_ - static_cast<long long>(held_.size());
    const long long dropped =
        std::min<long long>(static_cast<long long>(held_.size()), first - held_first);
    if (dropped > 0) held_.erase(held_.begin(), held_.begin() + dropped);
  }
  // A request longer than the window widens it, so that it can be met.
  if (end - from > static_cast<long long>(capacity_)) capacity_ = static_cast<size_t>(end - from);
  // Must come before the wait: the decoding side may be asleep on a full window, and each would
  // wait for the other.
  changed_.notify_all();
  changed_.wait(lock, [&] { return finished_ || closed_ || produced_ >= end; });
  out.clear();
  const long long held_first = produced_ - static_cast<long long>(held_.size());
  const long long begin = std::max(from, held_first);
  const long long stop = std::min(end, produced_);
  // False when the request lies wholly past the end, which leaves out empty.
  if (begin < stop) {
    out.assign(held_.begin() + (begin - held_first), held_.begin() + (stop - held_first));
  }
  return begin;
}

void OtherSideWindow::close() {
  std::lock_guard<std::mutex> lock(lock_);
  closed_ = true;
  // Held samples are discarded, so a later copy gets none of them.
  held_.clear();
  changed_.notify_all();
}

size_t OtherSideWindow::mostHeld() const {
  std::lock_guard<std::mutex> lock(lock_);
  return most_held_;
}

}  // namespace colloquo
