// The other side's recent audio, handed from the thread that decodes it to
// the thread that slices the microphone, which needs it for the crosstalk
// analysis of each slice. Only a bounded stretch is held: the decoding
// thread waits while it is full, and the slicing thread drops what no later
// slice reads. So a recording of any length costs the same memory here.
#ifndef COLLOQUO_SPEECH_OTHER_SIDE_WINDOW_H_
#define COLLOQUO_SPEECH_OTHER_SIDE_WINDOW_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace colloquo {

// Samples are numbered from the other side's first decoded sample (0).
class OtherSideWindow {
 public:
  // Holds at most `capacity` samples, more only when one request spans
  // more. Samples before `first` are never asked for and are not kept.
  OtherSideWindow(size_t capacity, long long first);

  // Decoding side: appends the next `count` samples, waiting while the
  // window is full. Once the window is closed the samples are dropped, and
  // the call never waits.
  void append(const int16_t* samples, size_t count);
  // No sample follows: the other side ended (or its decoding stopped).
  void finish();

  // Slicing side: waits until the samples [first, end) are held, or the
  // other side has finished, and copies those it has into `out` (none
  // before 0 nor after its last); returns the number of out[0], which is
  // max(first, 0). Also drops every sample before `first`: requests come
  // in order, none starting before the one before it (nor before the
  // constructor's `first`).
  long long copy(long long first, long long end, std::vector<int16_t>& out);
  // The slicing side needs nothing more; the decoding side no longer waits.
  void close();

  // The most samples held at once so far.
  size_t mostHeld() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  size_t capacity_;
  long long drop_before_;   // samples before it are not kept
  long long produced_ = 0;  // the number of the next appended sample
  // The samples [produced_ - held_.size(), produced_).
  std::vector<int16_t> held_;
  bool finished_ = false;
  bool closed_ = false;
  size_t most_held_ = 0;
};

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_OTHER_SIDE_WINDOW_H_
