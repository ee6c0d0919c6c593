/*
 * Checks the names that cache files get from recording ids, using fixed hashes, a real directory
 * and a symbolic link to it. Ids that cannot serve as names are expected to equal the hash of
 * their path under a temporary directory. The last test follows a plain and a rejected id into
 * full paths.
 */
#include "library/cache_layout.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "library/locations.h"
#include "library/recording.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::locationsAt;
using testing::writeFile;

TEST(LibraryCacheLayout, PathRecordingIdHashesTheCanonicalPath) {
  // Fixed values pin the hash: if it changed, existing cache files would no longer be found under
  // their names. The first has 15 digits because the hex text is not padded with zeros.
  EXPECT_EQ(pathRecordingId("/a"), "file-7d66707b49cd92d");
  EXPECT_EQ(pathRecordingId("/"), "file-af63a24c860189fe");
  TempDir dir;
  fs::create_directory(dir / "real");
  writeFile(dir / "real/r.mov", "m");
  fs::create_symlink(dir / "real", dir / "link");
  std::string id = pathRecordingId(dir / "real/r.mov");
  // Different spellings of one file must share an id, or the same recording would be cached more
  // than once.
  EXPECT_EQ(pathRecordingId(dir / "link/r.mov"), id) << "through a link";
  EXPECT_EQ(pathRecordingId(dir / "real/../real//r.mov"), id) << "with .. and //";
  EXPECT_NE(pathRecordingId(dir / "real/R.mov"), id);
}

TEST(LibraryCacheLayout, CacheStemUsesPlainIdsAndHashesTheRest) {
  TempDir dir;
  Locations locations = locationsAt("/home/u", dir.path());
  std::string combining_e = "e\xCC\x81";  // one user-perceived character, two scalars
  auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // The longest suffix takes 11 bytes, which leaves 244 for the id: 81 pieces of 3 bytes make 243
  // and stay, 82 make 246 and are hashed. Plain "a" meets the limit of 159 characters first. "~"
  // is joined to the directory as it stands, and the empty id hashes the directory itself.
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

TEST(LibraryCacheLayout, CacheLocationsSitUnderTheDataDirectory) {
  Locations locations = locationsAt("/home/u", "/work");
  Recording recording;
  recording.id = "ABC-1";
  EXPECT_EQ(cachedAudioExportURL(locations, recording),
            "/home/u/Library/Application Support/Colloquo/exports/ABC-1-mixed.m4a");
  EXPECT_EQ(cachedTranscriptURL(locations, recording),
            "/home/u/Library/Application Support/Colloquo/transcripts/ABC-1.md");
  // The space disqualifies this id, so it is resolved against /work and hashed.
  recording.id = "a b";
  EXPECT_EQ(cachedTranscriptURL(locations, recording),
            "/home/u/Library/Application Support/Colloquo/transcripts/" +
                pathRecordingId("/work/a b") + ".md");
}

}  // namespace
}  // namespace colloquo
