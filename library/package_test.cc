/*
 * Builds small packages in temporary folders and checks which members are chosen, what counts as a
 * package, which errors a failed listing gives and how sizes add up. The rules for choosing are
 * tried twice: through readPackage with real files, where listing, sorting and info.json take
 * part, and through packageMember on a list given by hand.
 */
#include "library/package.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// One package to build and the members expected from it. An entry of `files` is either a bare
// name, filled with placeholder audio, or "name=content", which is how info.json gets its text.
struct PackageCase {
  const char* label;
  std::vector<std::string> files;        // regular files, "info.json" included
  std::vector<std::string> directories;  // subdirectories
  const char* system;                    // expected member name, "" when absent
  const char* mic;
};

TEST(LibraryPackage, FindsSystemAndMicrophoneFiles) {
  // Each case isolates one rule. In "first in name order" sys.caf wins because it sorts before
  // sys.m4a; in "format beats name order" the same two files give sys.m4a. The hidden ".sys.m4a"
  // is listed and sorts first, but its stem is ".sys", so it does not match.
  const PackageCase cases[] = {
      {"format named, first rule", {"info.json={\"format\": \"M4A\"}", "sys.m4a", "mic.m4a", "sys.caf"}, {}, "sys.m4a", "mic.m4a"},
      {"format misses, second rule", {"info.json={\"format\": \"wav\"}", "sys.m4a", "mic.m4a"}, {}, "sys.m4a", "mic.m4a"},
      {"no info.json", {"sys.WAV", "MIC.m4a"}, {}, "sys.WAV", "MIC.m4a"},
      {"first in name order", {"sys.m4a", "sys.caf", "mic.wav"}, {}, "sys.caf", "mic.wav"},
      {"format beats name order", {"info.json={\"format\": \"m4a\"}", "sys.caf", "sys.m4a"}, {}, "sys.m4a", ""},
      {"no extension, directory, nested file", {"sys", "mic", "nested/sys.m4a"}, {"sys.m4a", "nested"}, "", ""},
      {"neither file", {"notes.txt"}, {}, "", ""},
      {"format not a string", {"info.json={\"format\": 4}", "sys.aac"}, {}, "sys.aac", ""},
      {"top level not an object", {"info.json=[\"m4a\"]", "sys.aac"}, {}, "sys.aac", ""},
      {"malformed info.json", {"info.json={\"format\": ", "mic.aac"}, {}, "", "mic.aac"},
      {"multi-dot names", {"sys.tar.gz", "mic.backup.m4a", "mic.m4a"}, {}, "", "mic.m4a"},
      {"hidden members count", {".sys.m4a", "sys.m4a"}, {}, "sys.m4a", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string package = dir / "rec.vpk";
    fs::create_directories(package);
    for (const auto& directory : c.directories) fs::create_directories(package + "/" + directory);
    for (const auto& spec : c.files) {
      // Splits at the first "=" only. Without one, find gives npos, and substr(0, npos) is the
      // whole entry.
      size_t eq = spec.find('=');
      std::string name = spec.substr(0, eq);
      // Makes the parent folder for an entry such as "nested/sys.m4a", which must not be found
      // since only the top level is listed.
      fs::create_directories(fs::path(package + "/" + name).parent_path());
      writeFile(package + "/" + name, eq == std::string::npos ? "audio" : spec.substr(eq + 1));
    }
    VPKPackage found = readPackage(package);
    // Members come back as full paths, so the expected name gets the package's path in front; an
    // empty name stands for no member at all.
    auto expected = [&](const char* name) {
      return *name == '\0' ? std::optional<std::string>() : std::optional<std::string>(package + "/" + name);
    };
    EXPECT_EQ(found.system, expected(c.system)) << c.label;
    EXPECT_EQ(found.mic, expected(c.mic)) << c.label;
  }
}

TEST(LibraryPackage, PackageMemberRulesOnAGivenList) {
  // Already in sorted order, as packageMember requires. With "m4a" the first rule passes over
  // MIC.WAV, although it comes first; without a format the first matching stem wins. "/p/sys" has
  // no extension and never matches.
  std::vector<std::string> members = {"/p/MIC.WAV", "/p/mic.m4a", "/p/sys"};
  EXPECT_EQ(packageMember("mic", std::string("m4a"), members), "/p/mic.m4a");
  EXPECT_EQ(packageMember("mic", std::nullopt, members), "/p/MIC.WAV");
  EXPECT_EQ(packageMember("sys", std::nullopt, members), std::nullopt);
  // An empty format still counts as given: the wanted name becomes "sys." and matches exactly.
  // Without a format the same file is refused for its empty extension.
  EXPECT_EQ(packageMember("sys", std::string(""), {"/p/sys."}), "/p/sys.") << "empty format, literal name";
  EXPECT_EQ(packageMember("sys", std::nullopt, {"/p/sys."}), std::nullopt) << "empty extension";
  EXPECT_EQ(packageMember("mic", std::nullopt, {}), std::nullopt);
}

TEST(LibraryPackage, OnlyDirectoriesWithTheExtensionArePackages) {
  TempDir dir;
  fs::create_directories(dir / "A.VPK");
  fs::create_directories(dir / "b.vpk");
  fs::create_directories(dir / "c.mov");
  // Differs from the folder A.VPK only in case, so this test needs a case-sensitive file system.
  // It has the right extension but is a file, so it is no package.
  writeFile(dir / "a.vpk", "file");
  fs::create_symlink(dir / "b.vpk", dir / "link.vpk");
  struct Case {
    std::string path;
    bool package;
  } cases[] = {
      {dir / "A.VPK", true}, {dir / "b.vpk", true},   {dir / "link.vpk", true},
      {dir / "a.vpk", false}, {dir / "c.mov", false}, {dir / "missing.vpk", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRecorderPackage(c.path), c.package) << c.path;
}

TEST(LibraryPackage, UnlistableDirectoryIsAPlatformError) {
  TempDir dir;
  // The two paths make opening the directory fail for different reasons, nothing there and not a
  // directory, and each reason must reach the message after the path.
  writeFile(dir / "file.vpk", "x");
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir / "missing.vpk", dir / "missing.vpk" + ": No such file or directory"},
      {dir / "file.vpk", dir / "file.vpk" + ": Not a directory"},
  };
  for (const auto& c : cases) {
    try {
      readPackage(c.path);
      ADD_FAILURE() << c.path;
    } catch (const PlatformError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(LibraryPackage, RecordingSize) {
  TempDir dir;
  writeFile(dir / "a.mov", std::string(777, 'a'));
  fs::create_symlink(dir / "a.mov", dir / "link.mov");
  // The bytes that count in P.vpk are 10 in sys.wav, 4 in the hidden .DS_Store and 6 in the hidden
  // folder further down, 20 in all.
  fs::create_directories(dir / "P.vpk/sub/.deep");
  writeFile(dir / "P.vpk/sys.wav", std::string(10, 's'));
  writeFile(dir / "P.vpk/.DS_Store", std::string(4, 'd'));
  writeFile(dir / "P.vpk/sub/.deep/x", std::string(6, 'x'));
  // Counting this link's target would add 777 bytes to the 20.
  fs::create_symlink(dir / "a.mov", dir / "P.vpk/outside.mov");
  // Points back at the folder that holds the package; following it would count files outside and
  // come round to the package again.
  fs::create_directory_symlink(dir.path(), dir / "P.vpk/loop");
  fs::create_directories(dir / "Empty.vpk");
  const std::pair<std::string, int64_t> cases[] = {
      {dir / "a.mov", 777},
      {dir / "link.mov", 777},  // the file a link names
      {dir / "missing.mov", 0},
      {dir / "P.vpk", 20},  // links inside are neither counted nor followed
      {dir / "Empty.vpk", 0},
  };
  for (const auto& [path, size] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(recordingSize(path), size);
  }
}

}  // namespace
}  // namespace colloquo
