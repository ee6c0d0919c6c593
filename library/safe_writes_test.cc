/*
 * Exercises the private directory and file writers on real temporary trees, checking modes, bytes,
 * error texts and what stays on disk after a failure. Each test builds its own TempDir, so no
 * files are shared, but the umask belongs to the whole process and is changed only for a test's
 * scope. System failures are expected as PlatformError naming the path in the way, refusals of
 * protected paths as CLIError with nothing created.
 */
#include "library/safe_writes.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "library/paths.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::fileMode;
using testing::readFile;
using testing::writeFile;

// Restores the process's file-creation mask when a test is done with it.
class ScopedUmask {
 public:
  // umask() returns the previous mask as it sets the new one, so one call both saves and replaces
  // it.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Lists hidden entries too, so a leftover dot-file shows up; sorted because directory_iterator
// gives no fixed order.
std::vector<std::string> directoryNames(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LibrarySafeWrites, EnsurePrivateDirectoryCreatesEachLevelPrivate) {
  TempDir dir;
  ScopedUmask mask(022);  // the explicit mode must win over a lax mask
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms(0755));
  ensurePrivateDirectory(dir / "open/a/b/c");
  EXPECT_EQ(fileMode(dir / "open"), 0755) << "existing level keeps its mode";
  // Every new level counts: a plain mkdir with 0777 under mask 022 would give 0755.
  for (const char* level : {"open/a", "open/a/b", "open/a/b/c"}) EXPECT_EQ(fileMode(dir / level), 0700) << level;
  EXPECT_NO_THROW(ensurePrivateDirectory(dir / "open/a/b/c")) << "existing directory";

  writeFile(dir / "file", "x");
  try {
    ensurePrivateDirectory(dir / "file/sub");
    ADD_FAILURE() << "a file stood in the way";
  } catch (const PlatformError& error) {
    // The error names the component that blocks the way, not the requested "file/sub".
    EXPECT_EQ(std::string(error.what()), dir / "file" + ": Not a directory");
  }
  // A symbolic link may name a target that does not exist yet, so the loop can be built in two
  // steps.
  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  try {
    ensurePrivateDirectory(dir / "loop-a/sub");
    ADD_FAILURE() << "a link loop stood in the way";
  } catch (const PlatformError& error) {
    EXPECT_EQ(std::string(error.what()), dir / "loop-a" + ": Too many levels of symbolic links");
  }
  EXPECT_THROW(ensurePrivateDirectory("/usr/local/colloquo-test"), CLIError);
  EXPECT_FALSE(fileExists("/usr/local/colloquo-test"));
}

TEST(LibrarySafeWrites, WritePrivateFileCreatesTreeAndReplacesAtomically) {
  TempDir dir;
  ScopedUmask mask(022);
  std::string target = dir / "x/y/out.md";
  writePrivateFile("first", target);
  EXPECT_EQ(readFile(target), "first");
  EXPECT_EQ(fileMode(target), 0600);
  EXPECT_EQ(fileMode(dir / "x"), 0700);
  EXPECT_EQ(fileMode(dir / "x/y"), 0700);

  ::chmod(target.c_str(), 0644);
  // The length is explicit (6 + 1 + 8 = 15) because a plain C string would stop at the nul after 6
  // bytes.
  writePrivateFile(std::string("second\0with nul", 15), target);
  EXPECT_EQ(readFile(target), std::string("second\0with nul", 15));
  EXPECT_EQ(fileMode(target), 0600) << "an older, laxer mode does not survive";
  EXPECT_EQ(directoryNames(dir / "x/y"), std::vector<std::string>{"out.md"}) << "no temporary left";

  writePrivateFile("", dir / "x/empty");
  EXPECT_EQ(readFile(dir / "x/empty"), "");
}

TEST(LibrarySafeWrites, WritePrivateFileFailureLeavesNoTrace) {
  TempDir dir;
  fs::create_directories(dir / "out/taken");
  // A file inside makes the directory non-empty and shows later that its contents were untouched.
  writeFile(dir / "out/taken/keep", "k");
  try {
    writePrivateFile("data", dir / "out/taken");
    ADD_FAILURE() << "wrote over a directory";
  } catch (const PlatformError& error) {
    EXPECT_EQ(std::string(error.what()), dir / "out/taken" + ": Is a directory");
  }
  EXPECT_EQ(directoryNames(dir / "out"), std::vector<std::string>{"taken"});
  EXPECT_EQ(readFile(dir / "out/taken/keep"), "k");

  // A long name still gets a temporary name the file system accepts.
  std::string long_name(250, 'n');
  // Common file systems allow 255 bytes in a name, which leaves only 5 for anything added to these
  // 250.
  writePrivateFile("long", dir / long_name);
  EXPECT_EQ(readFile(dir / long_name), "long");

  try {
    writePrivateFile("x", "/usr/local/colloquo-test.md");
    ADD_FAILURE() << "protected path written";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.message(), "Refusing to write into protected system path: /usr/local/colloquo-test.md");
  }
  EXPECT_FALSE(fileExists("/usr/local/colloquo-test.md"));
}

}  // namespace
}  // namespace colloquo
