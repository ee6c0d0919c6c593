#include "library/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace colloquo {
namespace {

TEST(FramesClock, FormatsTruncatedMinutesOrHours) {
  const struct {
    double seconds;
    const char* text;
  } kCases[] = {
      {0, "00:00"},
      {-5, "00:00"},
      {-0.5, "00:00"},
      {std::numeric_limits<double>::infinity(), "00:00"},
      {-std::numeric_limits<double>::infinity(), "00:00"},
      {std::nan(""), "00:00"},
      {5, "00:05"},
      {59.9, "00:59"},
      {60, "01:00"},
      {3599, "59:59"},
      {3599.999, "59:59"},
      {3600, "01:00:00"},
      {3661.5, "01:01:01"},
      {100000, "27:46:40"},
      {360000, "100:00:00"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(formatClock(c.seconds), c.text) << "seconds " << c.seconds;
  }
}

}  // namespace
}  // namespace colloquo
