#include "library/paths.h"

#include <pwd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "library/locations.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::locationsAt;
using testing::writeFile;

std::string homeOf(const char* user) {
  struct passwd* entry = ::getpwnam(user);
  return entry != nullptr ? entry->pw_dir : "";
}

TEST(LibraryPaths, FileURLFromArgumentExpandsAndStandardizes) {
  Locations locations = locationsAt("/home/u", "/work/cur");
  struct Case {
    std::string text;
    std::string path;
  } cases[] = {
      {"~/a.mov", "/home/u/a.mov"},
      {"~", "/home/u"},
      {"~/", "/home/u"},
      {"file:///tmp/a%20b.mov", "/tmp/a b.mov"},
      {"file://localhost/tmp/x.mov", "/tmp/x.mov"},
      {"file:///tmp/x.mov?query#part", "/tmp/x.mov"},
      {"file:///tmp/../etc/./x", "/etc/x"},
      {"../x/./y.mov", "/work/x/y.mov"},
      {"a//b/", "/work/cur/a/b"},
      {"/a/../../b", "/b"},
      {"", "/work/cur"},
      {".", "/work/cur"},
      {"/", "/"},
      // Not readable as a URL: taken as a relative path.
      {"file:///tmp/a b.mov", "/work/cur/file:/tmp/a b.mov"},
      {"file:///tmp/bad%zz", "/work/cur/file:/tmp/bad%zz"},
      {"file:///tmp/nul%00", "/work/cur/file:/tmp/nul%00"},
      {"file://otherhost/x", "/work/cur/file:/otherhost/x"},
      {"~no-such-user-colloquo/x", "/work/cur/~no-such-user-colloquo/x"},
      {"a~/b", "/work/cur/a~/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileURLFromArgument(locations, c.text), c.path) << c.text;

  std::string root_home = homeOf("root");
  ASSERT_FALSE(root_home.empty());
  EXPECT_EQ(fileURLFromArgument(locations, "~root/x.mov"), standardizePath(root_home + "/x.mov"));
  EXPECT_EQ(fileURLFromArgument(locations, "~root"), standardizePath(root_home));
}

TEST(LibraryPaths, StandardizePathRemovesDotSegmentsAndRepeatedSlashes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"/", "/"},           {"//", "/"},          {"/a/./b", "/a/b"},     {"/a/b/..", "/a"},
      {"/../a", "/a"},      {"/a//b///c/", "/a/b/c"}, {"/a/b/../../..", "/"}, {"/a/..b/c", "/a/..b/c"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(standardizePath(c.in), c.out) << c.in;
}

TEST(LibraryPaths, CanonicalPathResolvesExistingLinksAndKeepsMissingTail) {
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_symlink("real/sub", dir / "rel");       // relative target
  fs::create_symlink("../../real", dir / "real/sub/up");  // climbs from the link's folder
  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  fs::create_symlink(dir / "gone/target", dir / "dangling");
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {dir / "real/sub", dir / "real/sub"},
      {dir / "link/sub/x.mov", dir / "real/sub/x.mov"},
      {dir / "link/../real/sub", dir / "real/sub"},  // ".." is textual before resolving
      {dir / "rel", dir / "real/sub"},
      {dir / "rel/up/sub", dir / "real/sub"},
      {dir / "missing/a/../b", dir / "missing/b"},
      {dir / "dangling/x", dir / "gone/target/x"},
      {dir / "loop-a/x", dir / "loop-a/x"},  // a loop ends the resolution, it does not hang
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalPath(c.in), c.out) << c.in;
}

// Remembering folders never changes an answer: files in a folder reached
// through links, names that are links themselves, missing names and folders.
TEST(LibraryPaths, CanonicalPathsOfAListingAreCanonicalPaths) {
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_symlink(dir / "real", dir / "link");
  writeFile(dir / "real/sub/a.m4a", "a");
  writeFile(dir / "real/b.m4a", "b");
  fs::create_symlink(dir / "real/b.m4a", dir / "real/sub/to-b.m4a");
  fs::create_symlink("../b.m4a", dir / "real/sub/up-b.m4a");
  fs::create_symlink(dir / "gone", dir / "real/sub/dangling.m4a");
  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  const std::string paths[] = {
      dir / "real/sub/a.m4a",       dir / "link/sub/a.m4a",     dir / "link/sub//./a.m4a",
      dir / "link/sub/to-b.m4a",    dir / "real/sub/up-b.m4a",  dir / "link/sub/dangling.m4a",
      dir / "link/sub/missing.m4a", dir / "missing/a.m4a",      dir / "loop-a/a.m4a",
      dir / "link/sub/../b.m4a",    dir / "link",               "/",
      "/tmp",
  };
  CanonicalPaths canonical;
  for (int pass = 0; pass < 2; ++pass) {  // the second from remembered folders
    for (const std::string& path : paths) EXPECT_EQ(canonical.of(path), canonicalPath(path)) << path;
  }
}

TEST(LibraryPaths, RefusesProtectedSystemPaths) {
  TempDir dir;
  fs::create_symlink("/Applications/Colloquo", dir / "apps");
  fs::create_symlink("/usr/local", dir / "local");
  std::string bin_target = canonicalPath("/bin/x");  // /usr/bin/x where /bin is a link
  struct Case {
    std::string path;
    std::string refused;  // resolved path in the message; empty when allowed
  } cases[] = {
      {"/usr", "/usr"},
      {"/usr/local/out.m4a", "/usr/local/out.m4a"},
      {"/System", "/System"},
      {"/System/Library/x", "/System/Library/x"},
      {"/sbin/x", canonicalPath("/sbin/x")},
      {"/bin/x", bin_target},
      {"/Applications/a/b.png", "/Applications/a/b.png"},
      {dir / "apps/out.m4a", "/Applications/Colloquo/out.m4a"},
      {dir / "local/share/t.md", "/usr/local/share/t.md"},
      {"/usrlocal/x", ""},
      {"/Users/usr/x", ""},
      {"/system/x", ""},
      {"/ApplicationsX", ""},
      {dir / "fine.md", ""},
  };
  for (const auto& c : cases) {
    if (c.refused.empty()) {
      EXPECT_NO_THROW(refuseProtectedPath(c.path)) << c.path;
      continue;
    }
    try {
      refuseProtectedPath(c.path);
      ADD_FAILURE() << "not refused: " << c.path;
    } catch (const CLIError& error) {
      EXPECT_EQ(error.message(), "Refusing to write into protected system path: " + c.refused) << c.path;
    }
  }
}

TEST(LibraryPaths, PathComponentHelpers) {
  struct Case {
    std::string path, last, parent, extension;
  } cases[] = {
      {"/tmp/scratch.tiff", "scratch.tiff", "/tmp", "tiff"},
      {"/tmp/lock/", "lock", "/tmp", ""},
      {"/tmp/", "tmp", "/", ""},
      {"/tmp", "tmp", "/", ""},
      {"/", "/", "/", ""},
      {"scratch.tiff", "scratch.tiff", "", "tiff"},
      {"", "", "", ""},
      {"/a/b.tar.gz", "b.tar.gz", "/a", "gz"},
      {"/a/.hidden", ".hidden", "/a", ""},
      {"/a/.e.mov", ".e.mov", "/a", "mov"},
      {"/a/trailing.", "trailing.", "/a", ""},
      {"/a.d/noext", "noext", "/a.d", ""},
      {"//a//b", "b", "//a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lastPathComponent(c.path), c.last) << c.path;
    EXPECT_EQ(deletingLastPathComponent(c.path), c.parent) << c.path;
    EXPECT_EQ(pathExtension(c.path), c.extension) << c.path;
  }
  EXPECT_EQ(appendPath("/a", "b/c.md"), "/a/b/c.md");
  EXPECT_EQ(appendPath("/a/", "b"), "/a/b");
  EXPECT_EQ(appendPath("/", "b"), "/b");
  EXPECT_EQ(appendPath("/a", ""), "/a");
}

TEST(LibraryPaths, FileExistsAndIsDirectoryFollowLinks) {
  TempDir dir;
  writeFile(dir / "f", "bytes");
  fs::create_directory(dir / "d");
  fs::create_symlink(dir / "d", dir / "dl");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(fileExists(dir / "f"));
  EXPECT_TRUE(fileExists(dir / "d"));
  EXPECT_FALSE(fileExists(dir / "dangling"));
  EXPECT_FALSE(fileExists(dir / "missing"));
  EXPECT_TRUE(isDirectory(dir / "dl"));
  EXPECT_FALSE(isDirectory(dir / "f"));
}

}  // namespace
}  // namespace colloquo
