/*
 * Checks on real files in a temporary folder that readFileBytes returns a regular file's contents
 * and words its refusal of other paths exactly, and that refuseSpecialFile objects to a FIFO.
 */
#include "library/file_handles.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

TEST(LibraryFileHandles, ReadFileBytesReadsRegularFilesOnly) {
  TempDir dir;
  writeFile(dir / "f", "bytes");
  fs::create_directory(dir / "d");
  EXPECT_EQ(readFileBytes(dir / "f"), "bytes");
  // A FIFO would wait for a writer for ever: refused at once, as are devices.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir / "missing", dir / "missing" + ": No such file or directory"},
      {dir / "d", dir / "d" + ": Is a directory"},
      {dir / "fifo", dir / "fifo" + ": Not a regular file"},
      {"/dev/null", "/dev/null: Not a regular file"},
  };
  for (const Case& c : cases) {
    try {
      readFileBytes(c.path);
      // Reached only when nothing was thrown; an exception of another type escapes the catch and
      // fails the test as well.
      ADD_FAILURE() << c.path;
    } catch (const PlatformError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  EXPECT_NO_THROW(refuseSpecialFile(dir / "f"));
  EXPECT_NO_THROW(refuseSpecialFile(dir / "d"));
  // A missing path passes because stat fails before any type is looked at.
  EXPECT_NO_THROW(refuseSpecialFile(dir / "missing"));
  EXPECT_THROW(refuseSpecialFile(dir / "fifo"), PlatformError);
}

}  // namespace
}  // namespace colloquo
