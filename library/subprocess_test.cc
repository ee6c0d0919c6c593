#include "library/subprocess.h"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::TempDir;

TEST(LibrarySubprocess, TerminateEndsTheWholeGroupAndReaps) {
  TempDir dir;
  Subprocess engine(testing::stubbornEngine(dir.path()));
  pid_t leader = testing::awaitPid(dir / "leader.pid");
  pid_t child = testing::awaitPid(dir / "child.pid");
  ASSERT_GT(leader, 0);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(engine.poll());
  EXPECT_EQ(engine.terminate(0.2, 0.02), 128 + SIGKILL);
  EXPECT_FALSE(testing::processRunning(leader));  // reaped, not a zombie
  for (int i = 0; i < 100 && testing::processRunning(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(testing::processRunning(child));
}

TEST(LibrarySubprocess, ExitStatusAndLeftoversEndedWhenTheLeaderEnds) {
  TempDir dir;
  SubprocessSpec spec;
  spec.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > child.pid; exit 3"};
  spec.workingDirectory = dir.path();
  Subprocess engine(spec);
  std::optional<int> status;
  for (int i = 0; i < 500 && !status; ++i) {
    status = engine.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 3);
  pid_t child = testing::awaitPid(dir / "child.pid");
  for (int i = 0; i < 100 && testing::processRunning(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(testing::processRunning(child));

  SubprocessSpec missing;
  missing.argv = {dir / "no-such-engine"};
  EXPECT_THROW(Subprocess{missing}, PlatformError);
}

}  // namespace
}  // namespace colloquo
