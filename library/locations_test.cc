/*
 * Checks how againstCurrentDirectory turns a path into an absolute one, by plain joining and
 * without touching the path's own components. The first test uses a fixed current directory; the
 * second leaves it empty and moves the whole process into a removed folder, so it has to move back
 * before it ends.
 */
#include "library/locations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "library/current_directory.h"
#include "library/errors.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

TEST(LibraryLocations, PathsAreTakenAgainstTheRunsCurrentDirectory) {
  const Locations locations = testing::locationsAt("/home/u", "/work/cur");
  struct Case {
    std::string path;
    std::string absolute;
  } cases[] = {
      {"/abs/rec.mov", "/abs/rec.mov"},
      {"rec.mov", "/work/cur/rec.mov"},
      {"../up", "/work/cur/../up"},  // standardizing is the caller's
      {"", "/work/cur/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(againstCurrentDirectory(locations, c.path), c.absolute) << c.path;
  }
}

// A run that started without a current directory asks the process again, and
// only for a relative path.
TEST(LibraryLocations, RunWithoutACurrentDirectoryAsksTheProcess) {
  const Locations locations = testing::locationsAt("/home/u", "");
  EXPECT_EQ(againstCurrentDirectory(locations, "rec.mov"),
            processCurrentDirectory() + "/rec.mov");

  const std::string saved = processCurrentDirectory();
  testing::TempDir dir;
  const std::string gone = dir / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // Linux lets a process remove the directory it stands in; asking for the current directory then
  // fails with ENOENT, the reason expected below.
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  std::string error;
  try {
    againstCurrentDirectory(locations, "rec.mov");
  } catch (const PlatformError& e) {
    error = e.what();
  }
  // Resolved while the process still has no current directory: an absolute path must return before
  // anything asks for one.
  const std::string absolute = againstCurrentDirectory(locations, "/abs/rec.mov");
  // Back first, then the expectations, so that a mismatch cannot leave later tests in a removed
  // directory.
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  EXPECT_EQ(error, "Current directory: No such file or directory");
  EXPECT_EQ(absolute, "/abs/rec.mov");
}

}  // namespace
}  // namespace colloquo
