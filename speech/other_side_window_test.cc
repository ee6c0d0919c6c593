#include "speech/other_side_window.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace colloquo {
namespace {

// Sample n of the other side is n % 30000, so a copy shows where it came from.
int16_t sampleNumber(long long n) { return static_cast<int16_t>(n % 30000); }

// Appends `total` samples in chunks of `chunk` on a thread of its own, then
// finishes, as the other side's decoding does.
std::thread feeder(OtherSideWindow& window, long long total, size_t chunk) {
  return std::thread([&window, total, chunk] {
    std::vector<int16_t> samples;
    for (long long at = 0; at < total; at += static_cast<long long>(samples.size())) {
      samples.resize(static_cast<size_t>(std::min<long long>(chunk, total - at)));
      for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = sampleNumber(at + static_cast<long long>(i));
      }
      window.append(samples.data(), samples.size());
    }
    window.finish();
  });
}

// The first sample of `out` that is not the other side's from `first` on, or
// nothing.
std::string mismatch(const std::vector<int16_t>& out, long long first) {
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != sampleNumber(first + static_cast<long long>(i))) {
      return "sample " + std::to_string(first + static_cast<long long>(i));
    }
  }
  return "";
}

TEST(OtherSideWindow, HandsOutEachStretchWhileHoldingAtMostItsCapacity) {
  struct Request {
    long long first, end;
    long long outFirst;  // the number of out[0]
    size_t outSize;
  };
  // 100,000 samples in chunks of 777; a capacity of 5,000.
  const std::vector<Request> requests = {
      {-300, 2000, 0, 2000},          // before the other side's start: from 0
      {1500, 4000, 1500, 2500},       // overlapping the one before
      {40000, 44000, 40000, 4000},    // far ahead: what lies between is skipped
      {43000, 50500, 43000, 7500},    // wider than the window: it widens
      {99000, 101000, 99000, 1000},   // past the other side's end
      {120000, 125000, 120000, 0},    // wholly past it
  };
  OtherSideWindow window(5000, -300);
  std::thread feeding = feeder(window, 100000, 777);
  std::vector<int16_t> out;
  for (const Request& r : requests) {
    SCOPED_TRACE(std::to_string(r.first) + ".." + std::to_string(r.end));
    EXPECT_EQ(window.copy(r.first, r.end, out), r.outFirst);
    EXPECT_EQ(out.size(), r.outSize);
    EXPECT_EQ(mismatch(out, r.outFirst), "");
  }
  window.close();
  feeding.join();
  EXPECT_LE(window.mostHeld(), 7500u);
}

TEST(OtherSideWindow, ClosingReleasesAWaitingDecoder) {
  // The slicing side stops after one request (its run failed, or its track
  // ended): the decoding side, waiting for room, goes on and drops the rest.
  OtherSideWindow window(1000, 0);
  std::thread feeding = feeder(window, 50000, 512);
  std::vector<int16_t> out;
  EXPECT_EQ(window.copy(0, 800, out), 0);
  EXPECT_EQ(mismatch(out, 0), "");
  window.close();
  feeding.join();
  EXPECT_LE(window.mostHeld(), 1000u);
}

}  // namespace
}  // namespace colloquo
