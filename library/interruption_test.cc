#include "library/interruption.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "library/subprocess.h"
#include "library/temporary_files.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

TEST(LibraryInterruption, CleanUpRemovesTemporariesAndEndsEngines) {
  TempDir dir;
  // A file without a name leaves nothing for a clean-up to do.
  TemporaryFile file(dir.path(), TemporaryUse::kSafeWrite, TemporaryFile::Naming::kNamed);
  TemporaryFolder folder(dir / "work");
  writeFile(folder.path() + "/copy-of-conversation.wav", "x");
  Subprocess engine(testing::stubbornEngine(dir.path()));
  pid_t leader = testing::awaitPid(dir / "leader.pid");
  pid_t child = testing::awaitPid(dir / "child.pid");
  ASSERT_GT(child, 0);

  cleanUpRegisteredForTesting();
  EXPECT_FALSE(fs::exists(file.path()));
  EXPECT_FALSE(fs::exists(folder.path()));
  EXPECT_FALSE(testing::processRunning(leader));
  for (int i = 0; i < 100 && testing::processRunning(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(testing::processRunning(child));
}

}  // namespace
}  // namespace colloquo
