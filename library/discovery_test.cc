/*
 * Tests discovery and resolution against real files in a temporary home directory, with scripted
 * preferences in place of stored ones. Each test lays out files, links and an index through the
 * fixture, then compares the ids, URLs or error text that come back. Relative arguments resolve
 * against the same temporary home, because the fixture makes it the current directory in its
 * Locations. Warnings are checked by capturing stderr around the call that should write them, or
 * should stay quiet.
 */
#include "library/discovery.h"

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/cache_layout.h"
#include "library/errors.h"
#include "library/locations.h"
#include "testutil/scripted_preferences.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedPreferences;
using testing::TempDir;
using testing::writeFile;

// Supplies a fresh home with an existing data directory but no index file and no media folders; a
// test creates what it needs.
class LibraryDiscovery : public ::testing::Test {
 protected:
  LibraryDiscovery() : locations_(makeLocations(home_.path())) {
    locations_.currentDirectory = home_.path();
    // writeIndex puts its file in this directory, so the directory is made up front.
    fs::create_directories(locations_.dataDirectory);
  }

  void writeIndex(const Json& entries) { writeFile(locations_.indexFileURL, entries.dump()); }

  // Creates a file under the home, parent folders included, and returns its absolute path. The
  // content is a plain word, so finding these files cannot depend on valid media data.
  std::string file(const std::string& relative) {
    std::string path = home_ / relative;
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, "media");
    return path;
  }

  // Discovery and resolution as a run does them, dates read from the files.
  std::vector<Recording> discovered(const std::optional<std::string>& dir = std::nullopt) {
    return discoverRecordings(locations_, preferences_, dir, EmbeddedDateReader());
  }
  Recording resolved(const std::string& argument) {
    return resolveRecording(locations_, preferences_, argument, EmbeddedDateReader());
  }

  std::vector<std::string> listedIds(const std::optional<std::string>& dir = std::nullopt) {
    std::vector<std::string> ids;
    for (const auto& recording : discovered(dir)) ids.push_back(recording.id);
    return ids;
  }

  // Returns a marker when nothing is thrown, so an unexpected success shows up as a text mismatch.
  // Exceptions other than CLIError pass through and fail the test.
  std::string resolveError(const std::string& argument) {
    try {
      resolved(argument);
    } catch (const CLIError& error) {
      return error.message();
    }
    return "(resolved)";
  }

  // Declared before locations_ because members are initialized in declaration order and the
  // constructor builds locations_ from this path.
  TempDir home_;
  ScriptedPreferences preferences_;
  Locations locations_;
};

TEST_F(LibraryDiscovery, NothingAnywhereGivesAnEmptyListAndLatestFails) {
  // Removes the data directory the fixture made, so that the index's folder is missing as well as
  // the media folders.
  fs::remove_all(home_ / "Library");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(discovered().empty());
  EXPECT_EQ(resolveError("latest"),
            "Recording not found: latest. Use list or supply an existing local file path.");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "missing folders are silent";
}

TEST_F(LibraryDiscovery, ScansOneLevelForMediaFilesAndPackages) {
  // Maps each path to whether the scan should list it. The cases cover an upper-case extension, an
  // unknown one, none at all, a hidden file and a file one level too deep.
  std::map<std::string, bool> expected = {
      {"Desktop/a.MOV", true},       {"Desktop/b.m4a", true},   {"Desktop/f.vpk", true},
      {"Desktop/d.mkv", false},      {"Desktop/.e.mov", false}, {"Desktop/sub/h.mov", false},
      {"Desktop/noext", false},
  };
  // Runs before the directory cases join the map; otherwise file() would create regular files
  // under those names.
  for (const auto& [path, found] : expected) file(path);
  fs::create_directories(home_ / "Desktop/c.vpk");
  // A directory with a movie extension is not a recording, unlike the vpk directory above.
  fs::create_directories(home_ / "Desktop/g.mov");
  fs::create_directories(home_ / "Desktop/.hidden.vpk");
  expected["Desktop/c.vpk"] = true;
  expected["Desktop/g.mov"] = false;
  expected["Desktop/.hidden.vpk"] = false;

  std::vector<Recording> recordings = discovered();
  std::set<std::string> urls;
  for (const auto& recording : recordings) {
    urls.insert(recording.url);
    // With no index entry to supply an id, a scanned file gets one made from its path, and its row
    // stays empty.
    EXPECT_EQ(recording.id, pathRecordingId(recording.url)) << recording.url;
    EXPECT_EQ(recording.row, Json::object()) << recording.url;
  }
  // Equal sizes show that no URL was listed twice, which the set alone would hide.
  EXPECT_EQ(urls.size(), recordings.size());
  for (const auto& [path, found] : expected) EXPECT_EQ(urls.count(home_ / path), found ? 1u : 0u) << path;
}

TEST_F(LibraryDiscovery, IndexEntriesComeFirstAndEachFileOnce) {
  std::string movie = file("Movies/Colloquo/r.mov");
  // Gives the same file a second path through a linked folder, so that comparing the text of the
  // paths would not be enough to spot the duplicate.
  fs::create_symlink(home_ / "Movies/Colloquo", home_ / "alias");
  writeIndex(Json::parse(R"([
    {"id": "FIRST", "filePath": "~/Movies/Colloquo/r.mov", "createdAt": 100},
    {"id": "SECOND", "filePath": "~/alias/./r.mov", "createdAt": 200},
    {"id": "THIRD", "filePath": "file://)" + home_.path() + R"(/Movies/Colloquo/r.mov"},
    {"id": "NOPATH", "createdAt": 300},
    {"id": "NUMBER", "filePath": 7},
    {"id": "GONE", "filePath": "~/gone.mov", "createdAt": 50}
  ])"));
  std::vector<Recording> recordings = discovered();
  // Of the six entries, three name one file, one has no path and one has a number for a path. That
  // leaves FIRST and GONE; FIRST keeps its date of 100 although SECOND says 200.
  ASSERT_EQ(recordings.size(), 2u);
  EXPECT_EQ(recordings[0].id, "FIRST") << "the first entry of a file wins, the scan adds nothing";
  EXPECT_EQ(recordings[0].url, movie);
  EXPECT_EQ(recordings[0].created, 100);
  EXPECT_EQ(recordings[0].row["filePath"], "~/Movies/Colloquo/r.mov");
  EXPECT_EQ(recordings[1].id, "GONE") << "an entry whose file is gone stays listed";
}

TEST_F(LibraryDiscovery, SortsNewestFirstThenByComposedId) {
  // "e" + combining acute composes to U+00E9, which sorts after "f".
  writeIndex(Json::parse(R"([
    {"id": "b", "filePath": "/x/1", "createdAt": 10},
    {"id": "e\u0301", "filePath": "/x/2", "createdAt": 10},
    {"id": "a", "filePath": "/x/3", "createdAt": 10},
    {"id": "\u00e9", "filePath": "/x/4", "createdAt": 10},
    {"id": "B", "filePath": "/x/5", "createdAt": 10},
    {"id": "f", "filePath": "/x/6", "createdAt": 10},
    {"id": "old", "filePath": "/x/7", "createdAt": -5},
    {"id": "new", "filePath": "/x/8", "createdAt": "2030-01-01T00:00:00Z"},
    {"id": "undated", "filePath": "/x/9"}
  ])"));
  std::vector<Recording> recordings = discovered();
  std::vector<std::string> urls;
  for (const auto& recording : recordings) urls.push_back(recording.url);
  // The 2030 date leads. Among the six dated 10, byte order puts "B" before "a", and the two
  // accented ids have equal keys, so /x/2 stays ahead of /x/4 as in the index. The undated entry
  // comes last, even after the date of -5.
  EXPECT_EQ(urls, (std::vector<std::string>{"/x/8", "/x/5", "/x/3", "/x/1", "/x/6", "/x/2", "/x/4",
                                            "/x/7", "/x/9"}));
}

TEST_F(LibraryDiscovery, SaveFolderComesFirstAndIsScannedOnce) {
  // A plain file stands where a folder is expected: it exists, so the scan goes on to open it and
  // fails.
  writeFile(home_ / "Desktop", "not a folder");
  preferences_.strings["saveDirectory"] = "~/Desktop/";
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(listedIds().empty());
  // The save folder and the default Desktop are one path here, trailing slash aside, so a single
  // warning is expected, not two.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Cannot scan " + home_ / "Desktop" + ": Not a directory\n");

  fs::remove(home_ / "Desktop");
  std::string saved = file("Saved/s.wav");
  preferences_.strings["saveDirectory"] = "file://" + home_ / "Saved";
  // Saved is not a default scan folder, so this file can be found only through the preference,
  // given here as a file URL.
  EXPECT_EQ(listedIds(), std::vector<std::string>{pathRecordingId(saved)});
  preferences_.strings["saveDirectory"] = "";
  EXPECT_TRUE(listedIds().empty()) << "an empty save folder is no folder";
}

TEST_F(LibraryDiscovery, DirOptionReplacesTheScanFoldersButKeepsTheIndex) {
  file("Desktop/desk.mov");
  std::string other = file("other/o.mp3");
  writeIndex(Json::parse(R"([{"id": "IDX", "filePath": "/x/idx.mov", "createdAt": 1}])"));
  // "other" is relative to the home. The indexed recording is dated one second after the reference
  // date, so the newly written file sorts ahead of it, and desk.mov is absent because Desktop is
  // not scanned.
  EXPECT_EQ(listedIds(std::string("other")), (std::vector<std::string>{pathRecordingId(other), "IDX"}));
  ::testing::internal::CaptureStderr();
  // Naming a file as the folder produces a warning, not an error, and the index entries are still
  // listed.
  EXPECT_EQ(listedIds(home_ / "other/o.mp3"), std::vector<std::string>{"IDX"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Cannot scan " + home_ / "other/o.mp3" + ": Not a directory\n");
}

TEST_F(LibraryDiscovery, UnreadableIndexFailsDiscovery) {
  // Valid JSON, but an object where an array is required.
  writeFile(locations_.indexFileURL, R"({"id": "x"})");
  try {
    discovered();
    // Reached only if discovery returns normally, which must count as a failure.
    ADD_FAILURE();
  } catch (const CLIError& error) {
    EXPECT_EQ(error.message(), "recordings.json must be a JSON array; it has been left unchanged.");
  }
  // The keyword and an id both go through discovery, so the index error reaches the caller in
  // place of "Recording not found".
  EXPECT_EQ(resolveError("latest"), "recordings.json must be a JSON array; it has been left unchanged.");
  EXPECT_EQ(resolveError("some-id"), "recordings.json must be a JSON array; it has been left unchanged.");
  std::string movie = file("r.mov");
  EXPECT_EQ(resolved("r.mov").id, pathRecordingId(movie))
      << "paths need no index";
}

TEST_F(LibraryDiscovery, LatestSkipsRecordingsWhoseFilesAreGone) {
  std::string kept = file("kept.mov");
  file("latest");  // a file named like the keyword is never taken
  writeIndex(Json::parse(R"([
    {"id": "NEWEST", "filePath": "~/gone.mov", "createdAt": 900},
    {"id": "KEPT", "filePath": "~/kept.mov", "createdAt": 100}
  ])"));
  // NEWEST sorts first but its file was never created, so the search moves on to KEPT.
  Recording latest = resolved("latest");
  EXPECT_EQ(latest.id, "KEPT");
  EXPECT_EQ(latest.url, kept);
}

TEST_F(LibraryDiscovery, ResolvesIdsIgnoringCase) {
  std::string scanned = file("Desktop/scan.mov");
  writeIndex(Json::parse(R"([
    {"id": "Interview-\u00c9t\u00e9", "filePath": "~/Desktop/scan.mov", "createdAt": 5},
    {"id": "GONE-1", "filePath": "~/gone.mov", "createdAt": 1}
  ])"));
  // The file goes away after it was indexed, so the id still matches and the lookup ends in the
  // missing-file error.
  fs::remove(scanned);
  std::string other = file("Movies/Colloquo/other.m4a");
  std::string id = pathRecordingId(other);
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(resolved(upper).url, other) << upper;
  EXPECT_EQ(resolveError("gone-1"), "Recording file is missing: " + home_ / "gone.mov");
  // The accented letters differ in case between index and argument, so this needs Unicode folding;
  // ASCII case folding would not match them.
  EXPECT_EQ(resolveError("INTERVIEW-\u00c9T\u00c9"), "Recording file is missing: " + home_ / "Desktop/scan.mov");
  EXPECT_EQ(resolveError("nope"), "Recording not found: nope. Use list or supply an existing local file path.");
}

TEST_F(LibraryDiscovery, ResolvesAnExistingPathBeforeAnyId) {
  std::string movie = file("Desktop/clip.mov");
  std::string named = file("KNOWN");  // a file whose name is also an index id
  writeIndex(Json::parse(R"([
    {"id": "KNOWN", "filePath": "/x/known.mov", "createdAt": 5},
    {"id": "CLIP", "filePath": "~/Desktop/clip.mov", "createdAt": 7}
  ])"));
  // The name resolves to the file in the home, so the path case answers before ids are looked at.
  // The index entry KNOWN points to another file and adds neither its id nor its row.
  Recording by_name = resolved("KNOWN");
  EXPECT_EQ(by_name.url, named);
  EXPECT_EQ(by_name.id, pathRecordingId(named));
  EXPECT_EQ(by_name.row, Json::object());

  // Makes Desktop reachable under a second name, so the typed path and the indexed path differ as
  // text but share a canonical path.
  fs::create_symlink(home_ / "Desktop", home_ / "desk");
  Recording through_link = resolved("desk/../desk/clip.mov");
  EXPECT_EQ(through_link.id, "CLIP") << "the index entry is found by canonical path";
  EXPECT_EQ(through_link.url, home_ / "desk/clip.mov") << "the location stays as typed";
  EXPECT_EQ(through_link.created, 7);
  EXPECT_EQ(resolved("file://" + movie).id, "CLIP");
}

}  // namespace
}  // namespace colloquo
