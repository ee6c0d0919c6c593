/*
 * Checks the summary record for one recording, whole or key by key, and the two helpers that fill
 * its cache and codec fields. Most tests build a temporary home, put files in it, script what the
 * media layer will report for a path, and compare the resulting JSON with a base record plus the
 * keys expected to change. File sizes and cached products come from real files on disk, while
 * durations and tracks come from the script, so a test sets up both sides before asking for a
 * summary. The last test swaps the script for FFmpeg and generated movies.
 */
#include "app/summary.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/cache_layout.h"
#include "library/errors.h"
#include "library/locations.h"
#include "library/paths.h"
#include "media/media_framework.h"
#include "testutil/scripted_media.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::ScriptedMedia;

namespace fs = std::filesystem;

// A home folder whose recordings are seen through scripted media.
class Library {
 public:
  Library() : locations_(makeLocations(home_.path())) {
    fs::create_directories(locations_.dataDirectory);
  }
  const Locations& locations() const { return locations_; }
  ScriptedMedia& media() { return media_; }
  Json summary(const Recording& recording, bool strict) {
    return recordingSummary(locations_, media_, recording, strict);
  }
  std::string home() const { return home_.path(); }

  // The length of `bytes` is what a test later expects as fileSizeBytes; the content itself is not
  // media, since tracks and durations are scripted. Parent folders are made first, so `name` may
  // hold subfolders such as "Call.vpk/sys.m4a".
  std::string addFile(const std::string& name, const std::string& bytes = "media bytes") {
    std::string path = home_ / name;
    fs::create_directories(fs::path(path).parent_path());
    testing::writeFile(path, bytes);
    return path;
  }
  // The id and creation time are fixed because baseRecord expects exactly these values. An empty
  // row stands for an index that holds no figures for the recording.
  Recording recording(const std::string& path, Json row = Json::object()) const {
    Recording r;
    r.id = "rec-1";
    r.url = path;
    // Seconds counted from 2001-01-01 UTC: 8825 whole days lead to 2025-03-01, and the remaining
    // 34200 seconds are 09:30.
    r.created = 762514200;  // 2025-03-01T09:30:00Z
    r.row = std::move(row);
    return r;
  }

 private:
  // Must stay declared before locations_, because members are initialized in declaration order and
  // the constructor derives locations_ from home_.path().
  testing::TempDir home_;
  Locations locations_;
  ScriptedMedia media_;
};

// The keys every record has before any media is looked at.
Json baseRecord(const std::string& path, int64_t size) {
  // Tests compare whole records, so a key that is missing or extra, such as a stray "mediaError",
  // fails them too. The null cache entries hold only while neither the cache nor the row offers an
  // existing file.
  return {{"id", "rec-1"},
          {"fileName", lastPathComponent(path)},
          {"filePath", path},
          {"createdAt", "2025-03-01T09:30:00Z"},
          {"durationSeconds", 0},
          {"fileSizeBytes", size},
          {"hasVideo", false},
          {"audioTrackCount", 0},
          {"isDualTrack", false},
          {"cachedAudioExport", nullptr},
          {"cachedTranscript", nullptr},
          {"video", nullptr}};
}

TEST(RecordingSummary, MovieInBothModes) {
  Library library;
  std::string path = library.addFile("Talk.mov", std::string(1234, 'x'));
  MediaAsset& asset = library.media().script(path, 61.25, 2);
  // The transform is a quarter turn: width becomes |0*1920| + |-1*1080| = 1080 and height |1*1920|
  // + |0*1080| = 1920, the swapped size expected in the detailed record.
  asset.videoTracks.push_back(ScriptedMedia::video(1920, 1080, {0, 1, -1, 0}));

  Json tolerant = baseRecord(path, 1234);
  tolerant["durationSeconds"] = 61.25;
  tolerant["hasVideo"] = true;
  tolerant["audioTrackCount"] = 2;
  tolerant["isDualTrack"] = true;
  // The video track sets hasVideo here, yet "video" stays null, because its description is filled
  // in only in strict mode.
  EXPECT_EQ(library.summary(library.recording(path), false), tolerant);

  Json detailed = tolerant;
  detailed["video"] = {{"width", 1080}, {"height", 1920}, {"codec", "avc1"}};
  EXPECT_EQ(library.summary(library.recording(path), true), detailed);
}

TEST(RecordingSummary, OneAudioTrackIsNotDualTrack) {
  Library library;
  std::string path = library.addFile("memo.m4a", "abc");
  // A duration of zero is a valid reading, not a probe failure, so even strict mode returns a
  // record.
  library.media().script(path, 0.0, 1);
  Json expected = baseRecord(path, 3);
  expected["durationSeconds"] = 0.0;
  expected["audioTrackCount"] = 1;
  EXPECT_EQ(library.summary(library.recording(path), true), expected);
}

// Until a probe succeeds the record carries the index's own figure, as the
// index holds it.
TEST(RecordingSummary, UnreadableMediaInTolerantMode) {
  struct Case {
    std::string label;
    Json row;
    Json duration;
  };
  const Case cases[] = {
      {"row duration 12.5", {{"durationSeconds", 12.5}}, 12.5},
      {"row duration integer 7", {{"durationSeconds", 7}}, 7},
      {"row duration text", {{"durationSeconds", "long"}}, "long"},
      {"row duration null", {{"durationSeconds", nullptr}}, nullptr},
      {"row without duration", {{"id", "rec-1"}}, 0},
      {"no row", Json::object(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Library library;
    std::string path = library.addFile("broken.mov", "12345");
    Json expected = baseRecord(path, 5);
    expected["durationSeconds"] = c.duration;
    // The file exists but has no script, which the scripted media reports as unreadable data. The
    // size is still 5, since it is read from disk apart from the probe.
    expected["mediaError"] = path + ": Invalid data found when processing input";
    Json record = library.summary(library.recording(path, c.row), false);
    EXPECT_EQ(record, expected);
    // The type is compared on its own so that an integer 7 coming back as 7.0 is caught even if
    // the two compare equal as numbers.
    EXPECT_EQ(record["durationSeconds"].type(), c.duration.type());
  }
}

TEST(RecordingSummary, DetailedModeFailsWithTheProbesError) {
  Library library;
  std::string broken = library.addFile("broken.mov");
  std::string endless = library.addFile("endless.mov");
  // This file can be opened, but its infinite duration is rejected, so the two cases reach the
  // error by different routes.
  library.media().script(endless, std::numeric_limits<double>::infinity(), 1);
  const std::pair<std::string, std::string> cases[] = {
      {broken, broken + ": Invalid data found when processing input"},
      {endless, "Invalid media duration: " + endless},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    try {
      library.summary(library.recording(path), true);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
    // The tolerant path catches only std::runtime_error, so getting a record back also shows that
    // the probe's error is of that type; any other would escape and fail the test.
    Json tolerant = library.summary(library.recording(path), false);
    EXPECT_EQ(tolerant["mediaError"], message);
  }
}

TEST(RecordingSummary, GoneFileStillGetsARecord) {
  Library library;
  std::string path = library.home() + "/gone.mov";
  Json record = library.summary(library.recording(path), false);
  // A missing file counts as size 0 rather than an error, and createdAt is unaffected because it
  // comes from the recording, not the file.
  Json expected = baseRecord(path, 0);
  expected["mediaError"] = path + ": Invalid data found when processing input";
  EXPECT_EQ(record, expected);
}

TEST(RecordingSummary, PackageRecords) {
  Library library;
  fs::create_directories(library.home() + "/Call.vpk/.hidden/deeper");
  std::string sys = library.addFile("Call.vpk/sys.m4a", std::string(100, 's'));
  std::string mic = library.addFile("Call.vpk/mic.m4a", std::string(20, 'm'));
  library.addFile("Call.vpk/.hidden/deeper/log.txt", std::string(3, 'l'));
  library.addFile("Call.vpk/info.json", "{}");
  // The link must add nothing to the package size: the total expected below is 125 bytes, with the
  // hidden log counted but not the 100 bytes the link points to.
  fs::create_symlink(sys, library.home() + "/Call.vpk/link.m4a");
  const std::string package = library.home() + "/Call.vpk";
  // Member media may have video; a package record never shows it.
  library.media().script(sys, 60.0, 1).videoTracks.push_back(
      ScriptedMedia::video(640, 480, {1, 0, 0, 1}));
  library.media().script(mic, 59.5, 1);

  Json both = baseRecord(package, 100 + 20 + 3 + 2);
  both["durationSeconds"] = 60.0;
  both["audioTrackCount"] = 2;
  both["isDualTrack"] = true;
  EXPECT_EQ(library.summary(library.recording(package), true), both);
  // Both modes agree because the package branch returns before hasVideo or "video" is touched,
  // strict or not.
  EXPECT_EQ(library.summary(library.recording(package), false), both);

  fs::remove(sys);
  // The link goes along with its target, so what remains is 20 + 3 + 2 = 25 bytes and a single
  // audio source, which is not dual track.
  fs::remove(library.home() + "/Call.vpk/link.m4a");
  Json mic_only = baseRecord(package, 20 + 3 + 2);
  mic_only["durationSeconds"] = 59.5;
  mic_only["audioTrackCount"] = 1;
  EXPECT_EQ(library.summary(library.recording(package), false), mic_only);

  // Scripting the same path again replaces its tracks. With no audio the package fails to load, so
  // duration and track count stay at the base zeros instead of 59.5 and 1.
  library.media().script(mic, 59.5, 0);
  Json no_audio = baseRecord(package, 20 + 3 + 2);
  no_audio["mediaError"] = "VPK mic file has no audio track";
  EXPECT_EQ(library.summary(library.recording(package), false), no_audio);
}

TEST(RecordingSummary, UprightSizeRoundsHalvesAwayFromZero) {
  struct Case {
    std::string label;
    int width, height;
    std::array<double, 4> transform;
    int64_t upright_width, upright_height;
  };
  // Cosine and sine of 45 degrees. A 100 by 100 picture turned this far has a bounding box of
  // 70.71 + 70.71 = 141.42 on each side, which rounds to 141.
  const double k45 = std::sqrt(0.5);
  // The half scale row tells rounding rules apart: 2.5 must give 3, where rounding halves to even
  // would give 2. Negative entries check that mirroring and turning back never yield a negative
  // size.
  const Case cases[] = {
      {"identity", 1920, 1080, {1, 0, 0, 1}, 1920, 1080},
      {"quarter turn", 1920, 1080, {0, 1, -1, 0}, 1080, 1920},
      {"quarter turn back", 1920, 1080, {0, -1, 1, 0}, 1080, 1920},
      {"half turn", 1920, 1080, {-1, 0, 0, -1}, 1920, 1080},
      {"mirrored", 640, 480, {-1, 0, 0, 1}, 640, 480},
      {"half scale 3x5 (1.5, 2.5)", 3, 5, {0.5, 0, 0, 0.5}, 2, 3},
      {"eighth turn", 100, 100, {k45, k45, -k45, k45}, 141, 141},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Library library;
    std::string path = library.addFile("clip.mp4");
    library.media().script(path, 1.0, 0).videoTracks.push_back(
        ScriptedMedia::video(c.width, c.height, c.transform));
    Json video = library.summary(library.recording(path), true)["video"];
    EXPECT_EQ(video, (Json{{"width", c.upright_width}, {"height", c.upright_height}, {"codec", "avc1"}}));
  }
}

TEST(RecordingSummary, VideoCodecNames) {
  struct Case {
    uint32_t code;
    bool described;
    std::string codec;
  };
  // The last row has no format description, so its code is not consulted; code 0 would otherwise
  // be rendered as "0".
  const Case cases[] = {
      {0x68766331, true, "hvc1"},
      {0x61766331, true, "avc1"},
      {0, false, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    Library library;
    std::string path = library.addFile("clip.mov");
    library.media().script(path, 1.0, 1).videoTracks.push_back(
        ScriptedMedia::video(16, 16, {1, 0, 0, 1}, c.code, c.described));
    EXPECT_EQ(library.summary(library.recording(path), true)["video"]["codec"],
              c.codec);
  }
}

TEST(RecordingSummary, CodecString) {
  // Bytes are read from the highest down, so 0x2e6d7033 gives 2e, 6d, 70, 33, or ".mp3". A space
  // is the lowest byte accepted and is kept, as in "raw ". One byte outside the printable range
  // turns the whole code into a decimal, never a partly readable name.
  const std::pair<uint32_t, std::string> cases[] = {
      {0x61766331, "avc1"},
      {0x68766331, "hvc1"},
      {0x2e6d7033, ".mp3"},
      {0x72617720, "raw "},
      {0, "0"},
      {1, "1"},
      {0x61766300, "1635148544"},  // a NUL byte is no character of a name
      {0xa9766331, "2843108145"},  // high byte outside ASCII
      {0xffffffff, "4294967295"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(codecString(code), text);
  }
}

TEST(RecordingSummary, CachedProducts) {
  Library library;
  std::string path = library.addFile("Talk.mov");
  Recording recording = library.recording(path);
  const std::string cached_export = cachedAudioExportURL(library.locations(), recording);
  const std::string cached_transcript = cachedTranscriptURL(library.locations(), recording);
  const std::string noted = library.addFile("elsewhere/talk.md");
  const std::string noted_m4a = library.addFile("elsewhere/talk.m4a");

  struct Case {
    std::string label;
    bool cache_present;
    Json row_value;  // null: no key
    Json expected;
  };
  // Where the row's path is used, the expected value is the resolved path, not the row's text: the
  // ~, file URL and dot segment forms all come back as `noted`. A missing file or a number gives
  // null rather than an error.
  const Case cases[] = {
      {"neither", false, nullptr, nullptr},
      {"cache file present, row silent", true, nullptr, cached_transcript},
      {"cache file present, row names another file", true, noted, cached_transcript},
      {"row names an existing file", false, noted, noted},
      {"row names it with ~", false, "~/elsewhere/talk.md", noted},
      {"row names it as a file URL", false, "file://" + noted, noted},
      {"row names it with dot segments", false, library.home() + "/elsewhere/../elsewhere/talk.md",
       noted},
      {"row names a missing file", false, library.home() + "/missing.md", nullptr},
      {"row value is not text", false, 42, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one library, so a cache file left by an earlier case would win over the row
    // in the next. Removing a file that is not there is harmless.
    fs::remove(cached_transcript);
    if (c.cache_present) {
      fs::create_directories(fs::path(cached_transcript).parent_path());
      testing::writeFile(cached_transcript, "# transcript");
    }
    Recording r = recording;
    // A copy of the recording is changed, so a key set for one case does not carry over to the
    // next.
    if (!c.row_value.is_null()) r.row["transcriptPath"] = c.row_value;
    EXPECT_EQ(cachedProductPath(library.locations(), r, "transcriptPath", cached_transcript),
              c.expected);
  }

  // The summary asks for both products under their own row keys.
  fs::create_directories(fs::path(cached_export).parent_path());
  testing::writeFile(cached_export, "m4a");
  fs::remove(cached_transcript);
  Recording noted_row = library.recording(path, {{"transcriptPath", noted},
                                                 {"audioExportPath", noted_m4a}});
  // The export's cache file beats the row's path, while the transcript, with no cache file, falls
  // back to its row, so swapped keys would show. The movie is unscripted, so only tolerant mode
  // returns a record here.
  Json record = library.summary(noted_row, false);
  EXPECT_EQ(record["cachedAudioExport"], cached_export);
  EXPECT_EQ(record["cachedTranscript"], noted);
}

// The whole chain over real files: FFmpeg's reading of a rotated phone-style
// movie and of a file that is not media.
TEST(RecordingSummary, RealRotatedMovieAndBrokenFile) {
  std::unique_ptr<MediaFramework> media = newFFmpegMediaFramework();
  std::string upright = testing::mediaFixture(
      "summary-upright.mp4",
      {"-f", "lavfi", "-i", "testsrc=size=192x108:rate=10:duration=1", "-f", "lavfi", "-i",
       "sine=duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  // Stream copy re-encodes nothing: the frames stay 192 by 108, and the expected 108 by 192 can
  // come only from the rotation the container carries. The upright movie has to exist first, as it
  // is the input.
  std::string rotated = testing::mediaFixture(
      "summary-rotated.mp4", {"-i", upright, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  testing::TempDir home;
  Locations locations = makeLocations(home.path());
  Recording recording;
  recording.id = "phone";
  recording.url = rotated;
  recording.created = 0;

  Json detailed = recordingSummary(locations, *media, recording, true);
  EXPECT_EQ(detailed["video"], (Json{{"width", 108}, {"height", 192}, {"codec", "avc1"}}));
  EXPECT_EQ(detailed["audioTrackCount"], 1);
  EXPECT_EQ(detailed["hasVideo"], true);
  EXPECT_EQ(detailed["createdAt"], "2001-01-01T00:00:00Z");
  // Encoded audio comes in whole frames, 1024 samples or about 23 ms at 44.1 kHz for AAC, so the
  // length need not be exactly one second.
  EXPECT_NEAR(detailed["durationSeconds"].get<double>(), 1.0, 0.03);
  struct stat info;
  // Stops the test on failure, since `info` would otherwise be read without having been filled.
  ASSERT_EQ(::stat(rotated.c_str(), &info), 0);
  EXPECT_EQ(detailed["fileSizeBytes"], static_cast<int64_t>(info.st_size));
  // With a readable movie, a null "video" means only that details were not asked for; a failed
  // probe is told by "mediaError".
  Json tolerant = recordingSummary(locations, *media, recording, false);
  EXPECT_EQ(tolerant["video"], nullptr);
  EXPECT_FALSE(tolerant.contains("mediaError"));

  recording.url = home / "empty.mov";
  testing::writeFile(recording.url, "");
  // FFmpeg's message for an empty file is the same text the scripted media gives for unscripted
  // paths, which ties the other tests' expectations to the real framework.
  EXPECT_EQ(recordingSummary(locations, *media, recording, false)["mediaError"],
            recording.url + ": Invalid data found when processing input");
}

}  // namespace
}  // namespace colloquo
