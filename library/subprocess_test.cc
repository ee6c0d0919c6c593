/*
 * Runs real processes through Subprocess and checks both the status it reports and what survives
 * in the process group. The programs leave pid files in a temporary folder, so a test can also
 * look up processes it did not start itself. Endings are awaited in bounded loops or timed waits,
 * so a failure shows up as a failed expectation.
 */
#include "library/subprocess.h"

#include <signal.h>
#include <sys/stat.h>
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
  // 137 means the leader outlasted SIGTERM for the 0.2 s grace; dying of SIGTERM would give 143.
  EXPECT_EQ(engine.terminate(0.2, 0.02), 128 + SIGKILL);
  EXPECT_FALSE(testing::processRunning(leader));  // reaped, not a zombie
  // This process is not the parent of `child` and cannot reap it, so its disappearance may lag
  // behind terminate().
  for (int i = 0; i < 100 && testing::processRunning(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(testing::processRunning(child));
}

TEST(LibrarySubprocess, ExitStatusAndLeftoversEndedWhenTheLeaderEnds) {
  TempDir dir;
  SubprocessSpec spec;
  // The shell exits while its sleep is still in the group; poll() kills the group before reaping
  // the leader.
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
  // The failed execve comes back as an errno through the report pipe, and the constructor reaps
  // the child before throwing.
  EXPECT_THROW(Subprocess{missing}, PlatformError);
}

TEST(LibrarySubprocess, WaitForWakesWhenTheChildEnds) {
  TempDir dir;
  SubprocessSpec spec;
  // Opening the fifo blocks the shell until a writer opens it, so the test decides when the child
  // ends.
  spec.argv = {"/bin/sh", "-c", "read line < fifo; exit 4"};
  spec.workingDirectory = dir.path();
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  Subprocess engine(spec);
  // Still running: the whole wait passes and nothing is reported.
  EXPECT_FALSE(engine.waitFor(0.05));
  // Once it ends, a wait of a minute returns with its status long before.
  std::thread release([&] { testing::writeFile(dir / "fifo", "go\n"); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.waitFor(60), 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  release.join();
  EXPECT_EQ(engine.waitFor(60), 4) << "an ended child answers at once";
}

}  // namespace
}  // namespace colloquo
