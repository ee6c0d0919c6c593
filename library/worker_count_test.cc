/*
 * Runs workerCount over a table of environment values and piece counts, checking both the number
 * returned and the exact text written to stderr. Expected counts come from the hardware threads of
 * the machine running the test. Each case sets or unsets the variable for the whole process before
 * its call, and stderr is captured around that call alone.
 */
#include "library/worker_count.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace colloquo {
namespace {

TEST(WorkerCount, SmallestOfMachinePiecesAndCap) {
  // Has the same floor of one as workerCount, for when the thread count is reported as 0. Cases
  // with 1000 pieces rely on the machine having no more threads than that.
  const size_t machine = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    const char* value;  // null: unset
    size_t pieces;
    size_t expected;
    bool warns;
  };
  const std::vector<Case> cases = {
      {nullptr, 1000, machine, false},
      {nullptr, 1, 1, false},
      {nullptr, 0, 1, false},
      {"1", 1000, 1, false},
      {"2", 1000, std::min<size_t>(2, machine), false},
      {"100000", 3, std::min<size_t>(3, machine), false},
      {"", 1000, machine, false},
      {"0", 1000, machine, true},
      {"-2", 1000, machine, true},
      {"two", 1000, machine, true},
      {"4x", 1000, machine, true},
      {"99999999999999999999999", 1000, machine, true},
      // Only plain decimal digits: nothing else strtoull would read.
      {"0x5", 1000, machine, true},
      {" 5", 1000, machine, true},
      {"5e0", 1000, machine, true},
  };
  for (const Case& c : cases) {
    if (c.value) ::setenv("COLLOQUO_TEST_JOBS", c.value, 1);
    else ::unsetenv("COLLOQUO_TEST_JOBS");
    ::testing::internal::CaptureStderr();
    size_t got = workerCount("COLLOQUO_TEST_JOBS", c.pieces);
    std::string warning = ::testing::internal::GetCapturedStderr();
    const std::string label = c.value ? c.value : "(unset)";
    EXPECT_EQ(got, c.expected) << label << " / " << c.pieces;
    EXPECT_EQ(warning, c.warns ? "Ignoring COLLOQUO_TEST_JOBS=" + label +
                                     ": not a positive whole number.\n"
                               : "")
        << label;
  }
  ::unsetenv("COLLOQUO_TEST_JOBS");
}

}  // namespace
}  // namespace colloquo
