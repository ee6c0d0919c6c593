/*
 * Checks path handling, the protected-folder guard, private writes and cache naming, mostly with
 * tables of inputs and expected results. Tests that touch the disk build files and links in a
 * TempDir, while a few rows rely on the host's own "/usr", "/dev/null" and root account.
 * locationsAt fixes the home and current directory, so relative paths have known results wherever
 * the tests run. Expected cache stems for unusable ids come from pathRecordingId itself, whose
 * output is pinned to literal values in a test of its own.
 */
#include "library/storage.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "library/recording.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::fileMode;
using testing::readFile;
using testing::writeFile;

// The current directory is set after makeLocations, so expectations for relative text rest on cwd
// and not on the folder the tests run from.
Locations locationsAt(const std::string& home, const std::string& cwd) {
  Locations locations = makeLocations(home);
  locations.currentDirectory = cwd;
  return locations;
}

// Restores the process's file-creation mask when a test is done with it.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the previous one in a single call. The mask belongs to the
  // whole process, so without the destructor it would leak into later tests.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Sorted because directory_iterator promises no order. Names with a leading dot are listed too, so
// a leftover temporary file would show up.
std::vector<std::string> directoryNames(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives an empty string for an unknown user, which the caller has to rule out before comparing
// paths.
std::string homeOf(const char* user) {
  struct passwd* entry = ::getpwnam(user);
  return entry != nullptr ? entry->pw_dir : "";
}

// Covers the three forms of input: URL, tilde and plain path. "../x/./y.mov" is joined to
// "/work/cur" and then standardized, which climbs out of "cur" and gives "/work/x/y.mov". Rejected
// URLs show "file:/" with one slash because standardizing collapses the repeated ones.
TEST(LibraryStorage, FileURLFromArgumentExpandsAndStandardizes) {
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

  // Root's home differs between systems, so it is looked up, then standardized as the function's
  // own result is.
  std::string root_home = homeOf("root");
  ASSERT_FALSE(root_home.empty());
  EXPECT_EQ(fileURLFromArgument(locations, "~root/x.mov"), standardizePath(root_home + "/x.mov"));
  EXPECT_EQ(fileURLFromArgument(locations, "~root"), standardizePath(root_home));
}

// "/a/b/../../.." climbs three times from two levels and stops at the root. "..b" and "..." are
// ordinary names, since just the exact components "." and ".." are special.
TEST(LibraryStorage, StandardizePathRemovesDotSegmentsAndRepeatedSlashes) {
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

TEST(LibraryStorage, CanonicalPathResolvesExistingLinksAndKeepsMissingTail) {
  // The expected values are built from dir as it stands, so they hold only if the path of the
  // temporary folder contains no link itself.
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_symlink("real/sub", dir / "rel");       // relative target
  // Tried through "rel/up/sub": rel leads to real/sub, up climbs two levels from there to dir and
  // enters real, and sub ends at real/sub. Climbing from the typed folder would miss it.
  fs::create_symlink("../../real", dir / "real/sub/up");  // climbs from the link's folder
  // The two links alternate, with loop-a on odd hops and loop-b on even ones. Hop 41 passes the
  // limit of 40 and falls on loop-a, which is why the expected result is "loop-a/x" and not
  // "loop-b/x".
  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  // The link exists though its target does not, so it is still followed, and the missing
  // "gone/target" is kept as written.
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

// Refused rows cover a protected folder itself, paths below it and links into it. Allowed rows
// cover a name that merely begins like a protected one, a protected name further down the path,
// and a difference in case.
TEST(LibraryStorage, RefusesProtectedSystemPaths) {
  TempDir dir;
  // The target need not exist on the host, because canonicalPath keeps a missing tail as written.
  fs::create_symlink("/Applications/Colloquo", dir / "apps");
  // The expected message holds only where "/usr/local" and its "share" are not links themselves.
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
    // Caught by hand because the message matters too: it must name the resolved path, not the one
    // passed in.
    try {
      refuseProtectedPath(c.path);
      ADD_FAILURE() << "not refused: " << c.path;
    } catch (const CLIError& error) {
      EXPECT_EQ(error.message(), "Refusing to write into protected system path: " + c.refused) << c.path;
    }
  }
}

// Starts from an existing 0755 folder to tell the two rules apart: levels that are made get 0700,
// and one that was there is left alone.
TEST(LibraryStorage, EnsurePrivateDirectoryCreatesEachLevelPrivate) {
  TempDir dir;
  ScopedUmask mask(022);  // the explicit mode must win over a lax mask
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms(0755));
  ensurePrivateDirectory(dir / "open/a/b/c");
  EXPECT_EQ(fileMode(dir / "open"), 0755) << "existing level keeps its mode";
  for (const char* level : {"open/a", "open/a/b", "open/a/b/c"}) EXPECT_EQ(fileMode(dir / level), 0700) << level;
  EXPECT_NO_THROW(ensurePrivateDirectory(dir / "open/a/b/c")) << "existing directory";

  // The error must name the level that is in the way, "file", and not the full path that was asked
  // for.
  writeFile(dir / "file", "x");
  try {
    ensurePrivateDirectory(dir / "file/sub");
    ADD_FAILURE() << "a file stood in the way";
  } catch (const PlatformError& error) {
    EXPECT_EQ(std::string(error.what()), dir / "file" + ": Not a directory");
  }
  // The protection check survives the loop because canonicalPath gives up after its hop limit. The
  // stat of the level then fails with ELOOP, which must be reported instead of leading to mkdir.
  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  try {
    ensurePrivateDirectory(dir / "loop-a/sub");
    ADD_FAILURE() << "a link loop stood in the way";
  } catch (const PlatformError& error) {
    EXPECT_EQ(std::string(error.what()), dir / "loop-a" + ": Too many levels of symbolic links");
  }
  // The refusal has to come before the first mkdir, or a run with enough rights would leave the
  // folder behind.
  EXPECT_THROW(ensurePrivateDirectory("/usr/local/colloquo-test"), CLIError);
  EXPECT_FALSE(fileExists("/usr/local/colloquo-test"));
}

TEST(LibraryStorage, WritePrivateFileCreatesTreeAndReplacesAtomically) {
  TempDir dir;
  ScopedUmask mask(022);
  std::string target = dir / "x/y/out.md";
  writePrivateFile("first", target);
  EXPECT_EQ(readFile(target), "first");
  EXPECT_EQ(fileMode(target), 0600);
  EXPECT_EQ(fileMode(dir / "x"), 0700);
  EXPECT_EQ(fileMode(dir / "x/y"), 0700);

  ::chmod(target.c_str(), 0644);
  // The length is passed because construction from a plain literal would stop at the NUL: 6 + 1 +
  // 8 = 15 bytes.
  writePrivateFile(std::string("second\0with nul", 15), target);
  EXPECT_EQ(readFile(target), std::string("second\0with nul", 15));
  EXPECT_EQ(fileMode(target), 0600) << "an older, laxer mode does not survive";
  // Lists the whole folder after two writes to the same target, so a temporary file left by either
  // would fail the comparison.
  EXPECT_EQ(directoryNames(dir / "x/y"), std::vector<std::string>{"out.md"}) << "no temporary left";

  // No bytes still means a file: it must exist and be empty.
  writePrivateFile("", dir / "x/empty");
  EXPECT_EQ(readFile(dir / "x/empty"), "");
}

TEST(LibraryStorage, WritePrivateFileFailureLeavesNoTrace) {
  TempDir dir;
  // The target is a directory with something in it, so the write must fail after the parent has
  // been accepted. The checks that follow want the error to name the target, no temporary file
  // beside it, and the contents untouched.
  fs::create_directories(dir / "out/taken");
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
  // With names limited to 255 bytes, 250 leave room for five more, so a temporary name made by
  // adding a longer suffix to the target's would be rejected.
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

TEST(LibraryStorage, PathRecordingIdHashesTheCanonicalPath) {
  // Literal values pin the hash, because cache file names depend on it. This one has fifteen
  // digits, which shows that ids are not padded with zeros.
  EXPECT_EQ(pathRecordingId("/a"), "file-7d66707b49cd92d");
  EXPECT_EQ(pathRecordingId("/"), "file-af63a24c860189fe");
  TempDir dir;
  fs::create_directory(dir / "real");
  writeFile(dir / "real/r.mov", "m");
  fs::create_symlink(dir / "real", dir / "link");
  std::string id = pathRecordingId(dir / "real/r.mov");
  EXPECT_EQ(pathRecordingId(dir / "link/r.mov"), id) << "through a link";
  EXPECT_EQ(pathRecordingId(dir / "real/../real//r.mov"), id) << "with .. and //";
  // canonicalPath keeps the spelling it is given, so names that differ in case hash differently
  // whether or not the second one exists.
  EXPECT_NE(pathRecordingId(dir / "real/R.mov"), id);
}

TEST(LibraryStorage, CacheStemUsesPlainIdsAndHashesTheRest) {
  TempDir dir;
  // The current directory is the temporary folder, so a relative id and the same name under dir
  // must give the same hash.
  Locations locations = locationsAt("/home/u", dir.path());
  // One byte for "e" and two for the accent, three bytes in all, which lets the table strain the
  // character limit and the byte limit separately.
  std::string combining_e = "e\xCC\x81";  // one user-perceived character, two scalars
  auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Two limits are tested apart. 160 plain letters take just 160 bytes but exceed 159 characters.
  // 159 accented letters keep to the character limit but take 477 bytes, too many for a file name.
  // At three bytes a character, 81 give 243 and fit with the 11-byte suffix, while 82 give 246 and
  // do not. "~" is hashed as a plain name, and an empty id stands for the current directory.
  struct Case {
    std::string id;
    std::string stem;
  } cases[] = {
      {"0F6A1C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B", "0F6A1C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B"},
      {"file-7d66707b49cd92d", "file-7d66707b49cd92d"},
      {"under_score-9", "under_score-9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xD9\xA3", "\xE6\x97\xA5\xE6\x9C\xAC\xD9\xA3"},  // Han letters, Arabic digit
      {repeat("a", 159), repeat("a", 159)},
      {repeat(combining_e, 81), repeat(combining_e, 81)},  // 243 bytes
      // 244 bytes and over: "-system.m4a" would pass the 255-byte name limit.
      {repeat(combining_e, 82), pathRecordingId(dir / repeat(combining_e, 82))},
      {repeat(combining_e, 159), pathRecordingId(dir / repeat(combining_e, 159))},
      {repeat("\xE4\xBC\x9A", 81), repeat("\xE4\xBC\x9A", 81)},
      {repeat("\xE4\xBC\x9A", 100), pathRecordingId(dir / repeat("\xE4\xBC\x9A", 100))},
      {repeat("a", 160), pathRecordingId(dir / repeat("a", 160))},
      {repeat(combining_e, 160), pathRecordingId(dir / repeat(combining_e, 160))},
      {"with space", pathRecordingId(dir / "with space")},
      {"a.b", pathRecordingId(dir / "a.b")},
      {"a/b", pathRecordingId(dir / "a/b")},
      {"/abs/rec.mov", pathRecordingId("/abs/rec.mov")},
      {"~", pathRecordingId(dir / "~")},
      {"smile\xF0\x9F\x98\x80", pathRecordingId(dir / "smile\xF0\x9F\x98\x80")},
      {"bad\xFF", pathRecordingId(dir / "bad\xFF")},
      {"", pathRecordingId(dir.path())},
  };
  for (const auto& c : cases) EXPECT_EQ(cacheStem(locations, c.id), c.stem) << c.id;
}

TEST(LibraryStorage, CacheLocationsSitUnderTheDataDirectory) {
  Locations locations = locationsAt("/home/u", "/work");
  Recording recording;
  recording.id = "ABC-1";
  EXPECT_EQ(cachedAudioExportURL(locations, recording),
            "/home/u/Library/Application Support/Colloquo/exports/ABC-1-mixed.m4a");
  EXPECT_EQ(cachedTranscriptURL(locations, recording),
            "/home/u/Library/Application Support/Colloquo/transcripts/ABC-1.md");
  // A space is not allowed in a stem, so the id is read as a path under "/work" and hashed.
  recording.id = "a b";
  EXPECT_EQ(cachedTranscriptURL(locations, recording),
            "/home/u/Library/Application Support/Colloquo/transcripts/" +
                pathRecordingId("/work/a b") + ".md");
}

TEST(LibraryStorage, PathComponentHelpers) {
  // One row feeds three functions, so their views of a path have to agree: "/tmp/lock/" and
  // "/tmp/lock" count as the same entry. The parent of "//a//b" keeps its leading slashes because
  // these helpers do not standardize.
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
  EXPECT_EQ(lowercased("SYS.M4A"), "sys.m4a");
  // The literal is split because "B" and "C" are hex digits and would otherwise be read as part of
  // the escape. Upper-case "Ä" must become "ä", so ASCII-only folding would fail.
  EXPECT_EQ(lowercased("\xC3\x84" "BC"), "\xC3\xA4" "bc");
}

TEST(LibraryStorage, FileHelpersReportWhatIsThere) {
  TempDir dir;
  writeFile(dir / "f", "bytes");
  fs::create_directory(dir / "d");
  fs::create_symlink(dir / "d", dir / "dl");
  // Its target is missing, so fileExists must say no although the link itself is there.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(fileExists(dir / "f"));
  EXPECT_TRUE(fileExists(dir / "d"));
  EXPECT_FALSE(fileExists(dir / "dangling"));
  EXPECT_FALSE(fileExists(dir / "missing"));
  EXPECT_TRUE(isDirectory(dir / "dl"));
  EXPECT_FALSE(isDirectory(dir / "f"));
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
      ADD_FAILURE() << c.path;
    } catch (const PlatformError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // Unlike readFileBytes, this guard lets a directory and a missing path through; here it must
  // throw just for the FIFO.
  EXPECT_NO_THROW(refuseSpecialFile(dir / "f"));
  EXPECT_NO_THROW(refuseSpecialFile(dir / "d"));
  EXPECT_NO_THROW(refuseSpecialFile(dir / "missing"));
  EXPECT_THROW(refuseSpecialFile(dir / "fifo"), PlatformError);
}

}  // namespace
}  // namespace colloquo
