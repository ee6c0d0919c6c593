/*
 * Tests the list and info commands and their text renderers. The renderer cases pass hand-written
 * summaries straight in, while the command cases use a fixture that owns a temporary home folder,
 * scripted media and scripted preferences, and writes index and recording files there before
 * running a command. A file without a scripted movie acts as unreadable media, which is how the
 * cases tell the tolerant list from the failing info command. Numeric createdAt values in the
 * index count seconds from the start of 2001, so 4 shows as 2001-01-01T00:00:04Z.
 */
#include "app/list_info.h"

#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "media/media_framework.h"
#include "testutil/scripted_media.h"
#include "testutil/scripted_preferences.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::ScriptedMedia;

TEST(AppListInfo, ListTableRendersTheSixColumns) {
  // The durations cover the clock format: 3725.4 seconds is 1 hour, 2 minutes and 5 seconds, shown
  // as 01:02:05, while 59.99 shows as 00:59 because the fraction is cut, not rounded, and no hour
  // part is printed. The keys filePath and mediaError have no column and must not appear.
  std::vector<Json> summaries = {
      {{"id", "rec-1"}, {"createdAt", "2025-03-01T09:30:00Z"}, {"durationSeconds", 3725.4},
       {"audioTrackCount", 2}, {"hasVideo", true}, {"fileName", "talk.mov"}, {"filePath", "/x/talk.mov"}},
      {{"id", "rec-2"}, {"createdAt", "2025-03-01T09:00:00Z"}, {"durationSeconds", 59.99},
       {"audioTrackCount", 1}, {"hasVideo", false}, {"fileName", "tab\there.m4a"}},
      // An index row may carry any value under durationSeconds.
      {{"id", "rec-3"}, {"createdAt", "2001-01-01T00:00:00Z"}, {"durationSeconds", "12"},
       {"audioTrackCount", 0}, {"hasVideo", false}, {"fileName", "gone.m4a"},
       {"mediaError", "gone.m4a: No such file or directory"}},
      {{"id", "rec-4"}, {"createdAt", "2001-01-01T00:00:00Z"}, {"durationSeconds", 7},
       {"audioTrackCount", 0}, {"hasVideo", false}, {"fileName", "line\nbreak.wav"}},
      // Whatever the index and the file system hold stays in its cell and
      // never reaches the terminal as a control.
      {{"id", "rec\x1B[2J"}, {"createdAt", "\x07"}, {"durationSeconds", 0},
       {"audioTrackCount", 0}, {"hasVideo", false},
       {"fileName", "osc\x1B]52;c;aGk=\x07\r\xC2\x85.mov"}},
  };
  EXPECT_EQ(listTable(summaries),
            "ID\tCREATED\tDURATION\tAUDIO\tVIDEO\tFILE\n"
            "rec-1\t2025-03-01T09:30:00Z\t01:02:05\t2\ttrue\ttalk.mov\n"
            "rec-2\t2025-03-01T09:00:00Z\t00:59\t1\tfalse\ttab\\there.m4a\n"
            "rec-3\t2001-01-01T00:00:00Z\t00:00\t0\tfalse\tgone.m4a\n"
            "rec-4\t2001-01-01T00:00:00Z\t00:07\t0\tfalse\tline\\nbreak.wav\n"
            "rec\\x1B[2J\t\\x07\t00:00\t0\tfalse\tosc\\x1B]52;c;aGk=\\x07\\r\\u0085.mov\n");
  // With no summaries the header line is still printed.
  EXPECT_EQ(listTable({}), "ID\tCREATED\tDURATION\tAUDIO\tVIDEO\tFILE\n");
}

TEST(AppListInfo, InfoLinesAreSortedByCharacterCode) {
  Json summary = {{"id", "abc"},
                  {"fileName", "a.mov"},
                  {"filePath", "/p/a.mov"},
                  {"Zulu", 1},
                  {"cachedTranscript", nullptr},
                  {"durationSeconds", 60.0},
                  {"video", {{"width", 1080}, {"height", 1920}, {"codec", "avc1"}}}};
  // A null value prints as a marker instead of dropping its line, 60.0 keeps its decimal, and the
  // nested object stays on one line with its own keys sorted.
  EXPECT_EQ(infoLines(summary),
            "Zulu: 1\n"
            "cachedTranscript: <null>\n"
            "durationSeconds: 60.0\n"
            "fileName: a.mov\n"
            "filePath: /p/a.mov\n"
            "id: abc\n"
            "video: [\"codec\": \"avc1\", \"height\": 1920, \"width\": 1080]\n");

  // One line per key, whatever a name or a codec tag holds.
  Json hostile = {{"fileName", "a\nfileName: forged\x1B[8m"},
                  {"video", {{"codec", "\x1B[1m"}}}};
  // The line feed in the file name is escaped, so the forged text cannot begin a line of its own.
  // Strings inside a nested object are escaped too.
  EXPECT_EQ(infoLines(hostile),
            "fileName: a\\nfileName: forged\\x1B[8m\n"
            "video: [\"codec\": \"\\x1B[1m\"]\n");
}

// A home folder with an index and recording files, seen through scripted
// media.
class Library {
 public:
  // Members are initialized in declaration order, so home_ must stay declared above locations_,
  // whose paths are built from it.
  Library() : locations_(makeLocations(home_.path())) {
    std::filesystem::create_directories(locations_.dataDirectory);
  }

  const Locations& locations() const { return locations_; }
  ScriptedMedia& media() { return media_; }

  CommandOutput list(const std::map<std::string, std::string>& values, bool json) {
    return listCommand(locations_, preferences_, media_, values, json);
  }
  CommandOutput info(const std::string& argument, bool json) {
    return infoCommand(locations_, preferences_, media_, argument, json);
  }

  void writeIndex(const Json& entries) {
    testing::writeFile(locations_.indexFileURL, entries.dump());
  }
  // Returns the full path, which index entries and scriptMovie() need. Creating the file does not
  // make it readable as media; that takes a scriptMovie() call for the same path.
  std::string addFile(const std::string& name, const std::string& bytes = "not media") {
    std::string path = home_ / name;
    testing::writeFile(path, bytes);
    return path;
  }
  // A movie of `seconds` with two audio tracks and one 1920x1080 video track
  // turned by 90 degrees.
  void scriptMovie(const std::string& path, double seconds) {
    MediaAsset asset;
    asset.path = path;
    asset.durationSeconds = seconds;
    for (int i = 0; i < 2; ++i) {
      MediaTrack audio;
      audio.assetPath = path;
      // The video track below takes stream 0, so the audio tracks get 1 and 2.
      audio.streamIndex = i + 1;
      audio.timeRange = {0, seconds};
      asset.audioTracks.push_back(audio);
    }
    MediaTrack video;
    video.assetPath = path;
    video.streamIndex = 0;
    video.timeRange = {0, seconds};
    video.naturalWidth = 1920;
    video.naturalHeight = 1080;
    // The quarter turn swaps the sides, so 1920x1080 is reported as width 1080 and height 1920.
    video.transform = {0, 1, -1, 0};
    video.codecTag = 0x61766331;  // avc1
    video.hasFormatDescription = true;
    asset.videoTracks.push_back(video);
    // Keyed by the path string, so it must match the filePath given in the index.
    media_.assets[path] = asset;
  }

 private:
  testing::TempDir home_;
  ScriptedMedia media_;
  testing::ScriptedPreferences preferences_;
  Locations locations_;
};

// Returns the text of a thrown exception. A body that does not throw yields "(no error)", so the
// comparison in the caller fails with a readable value.
std::string messageOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(AppListInfo, BadLimitFailsBeforeTheIndexIsRead) {
  Library library;
  library.writeIndex(Json::object());  // not an array: discovery would fail
  // One above the range, one below it, a number with trailing text, and an empty value. Each must
  // give the limit message rather than the index error.
  for (const char* limit : {"10001", "-1", "5x", ""}) {
    EXPECT_EQ(messageOf([&] { library.list({{"--limit", limit}}, false); }),
              "--limit must be an integer between 0 and 10000.")
        << "'" << limit << "'";
  }
  // A valid limit gets as far as discovery and fails on the index, which shows that the loop above
  // really stopped earlier.
  EXPECT_EQ(messageOf([&] { library.list({{"--limit", "1"}}, false); }),
            "recordings.json must be a JSON array; it has been left unchanged.");
}

TEST(AppListInfo, LimitZeroPrintsOnlyTheHeaderWithoutProbing) {
  Library library;
  std::string a = library.addFile("a.mov");
  // The movie is readable, so the empty `opened` list at the end shows that the limit kept it from
  // being probed, not that it was missing.
  library.scriptMovie(a, 10);
  library.writeIndex(Json::array({{{"id", "a"}, {"filePath", a}, {"createdAt", 1}}}));

  CommandOutput text = library.list({{"--limit", "0"}}, false);
  EXPECT_FALSE(text.json.has_value());
  EXPECT_EQ(text.text, "ID\tCREATED\tDURATION\tAUDIO\tVIDEO\tFILE\n");
  CommandOutput json = library.list({{"--limit", "0"}}, true);
  ASSERT_TRUE(json.json.has_value());
  EXPECT_EQ(*json.json, Json::array());
  EXPECT_TRUE(library.media().opened.empty());
}

TEST(AppListInfo, ListKeepsDiscoveryOrderAndToleratesUnreadableMedia) {
  Library library;
  Json entries = Json::array();
  // Five recordings, one second apart; the index lists them oldest first.
  for (int i = 0; i < 5; ++i) {
    std::string path = library.addFile("rec" + std::to_string(i) + ".mov");
    Json entry = {{"id", "rec" + std::to_string(i)}, {"filePath", path}, {"createdAt", i}};
    // Only rec4 can be probed. The others are unreadable, and of those only rec3 has a duration in
    // the index to fall back on.
    if (i == 4) library.scriptMovie(path, 3725.4);
    if (i == 3) entry["durationSeconds"] = 12.5;  // unreadable, known to the recorder
    entries.push_back(entry);
  }
  library.writeIndex(entries);

  // The result is newest first, the reverse of the index. The row for rec3 takes its 12.5 seconds
  // from the index and shows 00:12, with no tracks counted.
  CommandOutput two = library.list({{"--limit", "2"}}, false);
  EXPECT_EQ(two.text,
            "ID\tCREATED\tDURATION\tAUDIO\tVIDEO\tFILE\n"
            "rec4\t2001-01-01T00:00:04Z\t01:02:05\t2\ttrue\trec4.mov\n"
            "rec3\t2001-01-01T00:00:03Z\t00:12\t0\tfalse\trec3.mov\n");
  EXPECT_EQ(library.media().opened.size(), 2u);  // only the kept recordings are probed

  CommandOutput all = library.list({}, true);
  ASSERT_TRUE(all.json.has_value());
  ASSERT_EQ(all.json->size(), 5u);
  std::vector<std::string> ids;
  for (const Json& summary : *all.json) ids.push_back(summary.at("id").get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"rec4", "rec3", "rec2", "rec1", "rec0"}));
  // Position 1 is rec3. JSON output carries the probe error under mediaError, and a readable
  // recording such as rec4 lacks the key altogether.
  const Json& unreadable = (*all.json)[1];
  EXPECT_EQ(unreadable.at("mediaError"), library.locations().homeDirectory +
                                             "/rec3.mov: Invalid data found when processing input");
  EXPECT_EQ(unreadable.at("durationSeconds"), 12.5);
  EXPECT_EQ((*all.json)[0].count("mediaError"), 0u);
}

TEST(AppListInfo, InfoDescribesOneRecordingInFull) {
  Library library;
  // Ten bytes, matching the fileSizeBytes expected below.
  std::string path = library.addFile("talk.mov", "0123456789");
  library.scriptMovie(path, 60);
  library.writeIndex(Json::array({{{"id", "talk"}, {"filePath", path}, {"createdAt", 0}}}));

  CommandOutput text = library.info("talk", false);
  EXPECT_EQ(text.text,
            "audioTrackCount: 2\n"
            "cachedAudioExport: <null>\n"
            "cachedTranscript: <null>\n"
            "createdAt: 2001-01-01T00:00:00Z\n"
            "durationSeconds: 60.0\n"
            "fileName: talk.mov\n"
            "filePath: " + path + "\n"
            "fileSizeBytes: 10\n"
            "hasVideo: true\n"
            "id: talk\n"
            "isDualTrack: true\n"
            "video: [\"codec\": \"avc1\", \"height\": 1920, \"width\": 1080]\n");

  // No entry has the id "latest"; the argument selects the newest recording, here the only one.
  CommandOutput json = library.info("latest", true);
  ASSERT_TRUE(json.json.has_value());
  EXPECT_EQ(json.json->at("video"), (Json{{"width", 1080}, {"height", 1920}, {"codec", "avc1"}}));
  EXPECT_EQ(json.json->at("id"), "talk");
}

TEST(AppListInfo, InfoFailsOnUnreadableMediaThatListShows) {
  Library library;
  std::string path = library.addFile("broken.mov");
  library.writeIndex(Json::array({{{"id", "broken"}, {"filePath", path}, {"createdAt", 0}}}));

  // The file exists and is indexed, so resolution succeeds and the error comes from the probe.
  EXPECT_EQ(messageOf([&] { library.info("broken", false); }),
            path + ": Invalid data found when processing input");
  // This argument fails earlier, during resolution, so the message names the argument instead of a
  // path.
  EXPECT_EQ(messageOf([&] { library.info("nothing-like-it", true); }),
            "Recording not found: nothing-like-it. Use list or supply an existing local file path.");
  // The recording that info refused still gets a row, with zero duration and no tracks.
  CommandOutput listed = library.list({}, false);
  EXPECT_EQ(listed.text,
            "ID\tCREATED\tDURATION\tAUDIO\tVIDEO\tFILE\n"
            "broken\t2001-01-01T00:00:00Z\t00:00\t0\tfalse\tbroken.mov\n");
}

}  // namespace
}  // namespace colloquo
