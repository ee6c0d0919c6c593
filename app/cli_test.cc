// Whole-command tests: the built colloquo-cli runs with a temporary HOME (and
// that HOME as its current directory).
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "colloquo_version.h"  // COLLOQUO_VERSION, as this build wrote it
#include "library/json.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;
using Words = std::vector<std::string>;

// The expected output of a help run, including the line feed that runCommandLine adds after the
// text. The engine words are spelled out here instead of being built from the engine table, so a
// change to that table shows up as a difference.
const char kUsage[] =
    "colloquo-cli \xE2\x80\x94 private native macOS recording review\n"
    "\n"
    "  list [--limit N] [--dir <path>] [--json]\n"
    "  info <id|latest|path> [--json]\n"
    "  export-audio <id|latest|path> [--track mixed|system|mic] [--from T] [--to T] [--out <path>] [--force] [--json]\n"
    "  extract-frames <id|latest|path> [--at 00:00:05,00:01:00 | --count N | --every SECONDS] [--out-dir <dir>] [--json]\n"
    "  transcript <id|latest|path> [--lang zh-CN|en-US] [--engine auto|whisper|apple] [--format markdown|srt|vtt] [--from T] [--to T] [--speakers <mic>,<other>] [--mic-track 0|1] [--out <path>] [--notes <path>] [--one-pass] [--force] [--json]\n"
    "  interview-mode [--status | --on | --off]\n"
    "  search <query> [--context N] [--exact] [--audio <id|latest|path>] [--json]\n"
    "\n"
    "Defaults: mixed audio; 4 frames; zh-CN; auto engine; markdown transcript; mic on track 1;\n"
    "interview-mode reports status.\n"
    "COLLOQUO_LANG=zh-CN or en-US sets the language when --lang is not given.\n"
    "Speakers: 我 = you (mic), 面试官 / 对方 = the other side (system audio);\n"
    "--speakers \"Me,Dana\" (or COLLOQUO_SPEAKERS) names them, the mic side first.\n"
    "Discovery merges recordings.json with saveDirectory, ~/Desktop and ~/Movies/Colloquo.\n"
    "--dir overrides scan folders (the recording index is still included). Scans are nonrecursive.\n"
    "Tracks: system = 0, mic = 1; mixed includes all audio tracks, with headroom for overlap.\n"
    "Caches: ~/Library/Application Support/Colloquo/{exports,frames,transcripts}/\n"
    "Existing transcripts are reused regardless of --lang/--engine (a line notes a difference);\n"
    "use --force to regenerate. --speakers renames the sides of a cached transcript.\n"
    "Apple uses 45-second slices and on-device recognition only; speech permission is requested\n"
    "only when transcribing. No microphone permission or external runtime is needed.\n"
    "Optional installed Whisper engines require local weights: COLLOQUO_MLX_MODEL\n"
    "(model directory) or COLLOQUO_WHISPER_MODEL (ggml model file). No downloads.\n"
    "search exits 0 when it finds something, 1 when not, 2 on an error; --exact: no sounds-like.\n"
    "JSON is written only to stdout; diagnostics go to stderr. Paths with spaces must be quoted.\n";

// The column line that list prints in text form. It is expected even when no recording follows it,
// as with an empty library or "--limit 0".
const char kHeader[] = "ID\tCREATED\tDURATION\tAUDIO\tVIDEO\tFILE\n";

std::string joined(const Words& words) {
  std::string out;
  for (const std::string& w : words) out += "[" + w + "]";
  return out;
}

std::string dataDirectory(const TempDir& home) {
  return home / "Library/Application Support/Colloquo";
}

// COLLOQUO_RECORDER_SUITE has to be a string literal, as the compiler joins it with the pieces
// beside it. The file lies below the temporary home, so the preferences of the user running the
// tests are not involved.
std::string preferencesPath(const TempDir& home) {
  return home / ("Library/Preferences/" COLLOQUO_RECORDER_SUITE ".plist");
}

// Takes any JSON value and not just an array, which lets a test write an index of the wrong shape.
void writeIndex(const TempDir& home, const Json& entries) {
  fs::create_directories(dataDirectory(home));
  testing::writeFile(dataDirectory(home) + "/recordings.json", entries.dump());
}

// Gives the test a file of its own, so changing its times or removing it leaves the shared fixture
// as it was. Missing parent folders are created, and the path is returned so that a call can be
// used directly as an argument or initial value.
std::string copyInto(const std::string& fixture, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(fixture, path, fs::copy_options::overwrite_existing);
  return path;
}

// Every failure: one error line, nothing on standard output, status 1.
void expectFailure(const ProcessResult& r, const std::string& message, const std::string& label) {
  EXPECT_EQ(r.status, 1) << label;
  EXPECT_EQ(r.out, "") << label;
  EXPECT_EQ(r.err, "colloquo-cli: " + message + "\n") << label;
}

TEST(AppCli, NoArgumentsPrintsTheUsageText) {
  TempDir home;
  ProcessResult r = testing::runCLI({}, home.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
}

// The version of this build: the project's, with `git describe` of the tree
// where it is a checkout.
TEST(AppCli, VersionPrintsTheBuildsVersion) {
  TempDir home;
  ProcessResult r = testing::runCLI({"--version"}, home.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string("colloquo-cli ") + COLLOQUO_VERSION + "\n");
  // The comparison above would accept whatever the build wrote, so the shape is checked as well:
  // three numbers, then optionally a git part without spaces or parentheses inside. "colloquo-cli
  // 1.2.3 (git abc)" would match.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(colloquo-cli \d+\.\d+\.\d+( \(git [^ ()]+\))?\n)")))
      << r.out;
  // Only as the first word; after a command it is an option that command lacks.
  ProcessResult late = testing::runCLI({"list", "--version"}, home.path());
  // "--version" is compared with the first word alone; after list it goes through the ordinary
  // option tests, matches none and fails because of its leading dash.
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.err, "colloquo-cli: Unknown option for list: --version\n");
}

TEST(AppCli, HelpWinsWhereverItIsAsked) {
  TempDir home;
  // The last rows hold values a command would refuse, such as "--limit 99999". The parser stores
  // them as text without judging them, so the run gets as far as the help answer and the command's
  // own checks are not reached.
  const Words cases[] = {
      {"help"},
      {"-h"},
      {"--help"},
      {"help", "--bogus", "whatever"},
      {"-h", "no-such-command"},
      {"--help", "list", "--limit"},
      // After the command: over a missing or extra recording argument and
      // over checks that belong to the command.
      {"info", "--help"},
      {"info", "-h"},
      {"list", "extra", "-h"},
      {"export-audio", "--json", "--help", "--force"},
      {"extract-frames", "x", "--at", "bad", "--count", "0", "--help"},
      {"interview-mode", "--on", "--off", "--help"},
      {"list", "--limit", "99999", "--help"},
  };
  for (const Words& words : cases) {
    ProcessResult r = testing::runCLI(words, home.path());
    EXPECT_EQ(r.status, 0) << joined(words);
    EXPECT_EQ(r.out, kUsage) << joined(words);
    EXPECT_EQ(r.err, "") << joined(words);
  }
  // Help never touches the recorder's preferences or the data directory.
  EXPECT_FALSE(fs::exists(home / "Library"));
}

TEST(AppCli, ParseAndArgumentErrorsEndWithOneLine) {
  TempDir home;
  struct Case {
    Words words;
    std::string message;
  };
  // Some expected messages look cut off but are exact. "5,,6" has an empty entry between its
  // commas, so nothing follows "timestamp: ". In "5, 6" the blank belongs to the second entry,
  // which gives two spaces. "1:60" is refused since the seconds part may not reach 60.
  const Case cases[] = {
      {{"bogus"}, "Unknown command: bogus. Run --help."},
      {{"bogus", "--help"}, "Unknown command: bogus. Run --help."},
      {{"list", "--bogus", "--help"}, "Unknown option for list: --bogus"},
      {{"list", "--limit"}, "Missing or repeated value for --limit."},
      {{"list", "--json", "--json"}, "Repeated flag: --json"},
      {{"export-audio", "x", "--out", "--force"}, "Missing or repeated value for --out."},
      {{"interview-mode", "--json"}, "Unknown option for interview-mode: --json"},
      {{"interview-mode", "--on", "--on"}, "Repeated flag: --on"},
      {{"info", "x", "--force"}, "Unknown option for info: --force"},
      {{"info"}, "info expects 1 recording argument(s). Run --help."},
      {{"info", "a", "b"}, "info expects 1 recording argument(s). Run --help."},
      {{"export-audio", "--json"}, "export-audio expects 1 recording argument(s). Run --help."},
      {{"extract-frames"}, "extract-frames expects 1 recording argument(s). Run --help."},
      {{"transcript", "a", "b"}, "transcript expects 1 recording argument(s). Run --help."},
      {{"list", "x"}, "list expects 0 recording argument(s). Run --help."},
      {{"interview-mode", "status"}, "interview-mode expects 0 recording argument(s). Run --help."},
      {{"list", "--limit", "10001"}, "--limit must be an integer between 0 and 10000."},
      {{"list", "--limit", "-1"}, "--limit must be an integer between 0 and 10000."},
      // Conflicting and bad frame options fail before the recording is looked for.
      {{"extract-frames", "no-such-recording", "--at", "5", "--count", "2"},
       "Use either --at or --count."},
      {{"extract-frames", "no-such-recording", "--count", "abc", "--at", "bad"},
       "Use either --at or --count."},
      {{"extract-frames", "no-such-recording", "--at", "5,,6"}, "Invalid timestamp: "},
      {{"extract-frames", "no-such-recording", "--at", "5, 6"}, "Invalid timestamp:  6"},
      {{"extract-frames", "no-such-recording", "--at", "1:60"}, "Invalid timestamp: 1:60"},
      // The count is read after the recording is resolved.
      {{"extract-frames", "no-such-recording", "--count", "0"},
       "Recording not found: no-such-recording. Use list or supply an existing local file path."},
      {{"info", "latest"},
       "Recording not found: latest. Use list or supply an existing local file path."},
      {{"export-audio", "nope", "--track", "Mixed"},
       "Recording not found: nope. Use list or supply an existing local file path."},
      {{"transcript", "nope"},
       "Recording not found: nope. Use list or supply an existing local file path."},
  };
  // The rows share one home, which is fine as they are all expected to fail and none relies on a
  // file left by an earlier one.
  for (const Case& c : cases) expectFailure(testing::runCLI(c.words, home.path()), c.message, joined(c.words));
}

// A value outside an option's choices is refused once the recording is
// resolved, and before anything else: the file is no media at all, and its
// cached transcript is not served.
TEST(AppCli, ChoiceValuesAreCheckedRightAfterTheRecording) {
  TempDir home;
  testing::writeFile(home / "talk.mov", "not media");
  ProcessResult listed = testing::runCLI({"list", "--dir", home.path(), "--json"}, home.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The file is in no index, so the program chooses its id. The test reads that id from the list
  // output instead of assuming how it is made. A missing key makes at() throw, which ends the test
  // here.
  const std::string id = parseJSON(listed.out, "list").at(0).at("id");
  fs::create_directories(dataDirectory(home) + "/transcripts");
  testing::writeFile(dataDirectory(home) + "/transcripts/" + id + ".md", "cached\n");
  // Shows that the planted transcript really is served when the options are good. Without this
  // step the refusals below would not prove that the choices are checked ahead of the cache.
  ASSERT_EQ(testing::runCLI({"transcript", "talk.mov"}, home.path()).status, 0) << "cache served";

  struct Case {
    Words words;
    std::string message;
  };
  // Rows with two mistakes fix the order of the checks: a bad language is reported before a bad
  // engine, and a recording that cannot be found is reported before either.
  const Case cases[] = {
      {{"export-audio", "talk.mov", "--track", "Mixed"}, "--track must be mixed, system, or mic."},
      {{"export-audio", "talk.mov", "--track", ""}, "--track must be mixed, system, or mic."},
      {{"export-audio", "talk.mov", "--track", "both", "--out", "a.wav"},
       "--track must be mixed, system, or mic."},
      {{"transcript", "talk.mov", "--lang", "fr-FR"}, "--lang must be zh-CN or en-US."},
      {{"transcript", "talk.mov", "--lang", "en-us", "--force"}, "--lang must be zh-CN or en-US."},
      {{"transcript", "talk.mov", "--engine", "Whisper"},
       "--engine must be auto, whisper, or apple."},
      {{"transcript", "talk.mov", "--lang", "fr", "--engine", "fast"},
       "--lang must be zh-CN or en-US."},
      {{"transcript", "nope", "--lang", "fr", "--engine", "fast"},
       "Recording not found: nope. Use list or supply an existing local file path."},
  };
  for (const Case& c : cases) {
    expectFailure(testing::runCLI(c.words, home.path()), c.message, joined(c.words));
  }
}

// Files found by scanning are dated by what survives a copy: a movie
// header's creation time, else the earlier of birth and modification time
// (the copy itself is born now).
TEST(AppCli, ListDatesScannedFilesByWhatSurvivesACopy) {
  TempDir home;
  const std::string folder = home / "Movies/Colloquo";
  // Copied with its modification time kept (cp -p, rsync -t, a restore).
  const std::string copied = copyInto(testing::sineM4A(1.0), folder + "/copied.m4a");
  // utimensat takes the access time first and the modification time second. Both are set to the
  // same old moment, while the birth time of the copy stays recent, so the listed date has to come
  // from the modification time.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = 1735787045;  // 2025-01-02T03:04:05Z
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, copied.c_str(), times, 0), 0);
  // Remuxed into a new file: only the container's date is old.
  copyInto(testing::mediaFixture("dated-2024.mov",
                                 {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a",
                                  "aac", "-metadata", "creation_time=2024-05-06T07:08:09Z"}),
           folder + "/remuxed.mov");
  // A header date from the future is no date.
  copyInto(testing::mediaFixture("dated-2999.mov",
                                 {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a",
                                  "aac", "-metadata", "creation_time=2999-01-01T00:00:00Z"}),
           folder + "/future.mov");

  ProcessResult r = testing::runCLI({"list", "--json"}, home.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> listed;
  for (const Json& summary : Json::parse(r.out)) {
    listed.push_back(summary["fileName"].get<std::string>() + " " +
                     summary["createdAt"].get<std::string>());
  }
  // The indexes below need exactly three entries, so a different count ends the test. The expected
  // order is newest first: the file dated now, then 2025, then 2024. This holds as long as the
  // machine's clock is past 2025-01-02.
  ASSERT_EQ(listed.size(), 3u) << r.out;
  EXPECT_EQ(listed[1], "copied.m4a 2025-01-02T03:04:05Z");
  EXPECT_EQ(listed[2], "remuxed.mov 2024-05-06T07:08:09Z");
  // The date of this entry is the time of the test run, so only the file name and the space after
  // it are compared.
  EXPECT_EQ(listed[0].rfind("future.mov ", 0), 0u) << listed[0];  // dated now, by its files

  // latest follows the same dates.
  fs::remove(folder + "/future.mov");
  // With the file dated now removed, the one dated 2025 is the newest. Had latest used the birth
  // times of the copies, the remuxed file, which was created later, could have won.
  ProcessResult latest = testing::runCLI({"info", "latest", "--json"}, home.path());
  ASSERT_EQ(latest.status, 0) << latest.err;
  EXPECT_EQ(Json::parse(latest.out)["fileName"], "copied.m4a");
}

// An empty library is a success and not an error: the text form still prints its header, and the
// JSON form prints an empty array, so a reader always gets a valid document.
TEST(AppCli, ListOfAnEmptyLibrary) {
  TempDir home;
  ProcessResult text = testing::runCLI({"list"}, home.path());
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, kHeader);
  EXPECT_EQ(text.err, "");
  ProcessResult json = testing::runCLI({"list", "--json"}, home.path());
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "[]\n");
}

TEST(AppCli, ListFailsWhenTheIndexIsNotAnArray) {
  TempDir home;
  // Valid JSON of the wrong type: an object where the array of entries belongs. The same index
  // stays in place for the second run, whose message about the limit therefore shows which check
  // comes first.
  writeIndex(home, Json{{"filePath", "/x.mov"}});
  expectFailure(testing::runCLI({"list", "--limit", "3"}, home.path()),
                "recordings.json must be a JSON array; it has been left unchanged.", "list");
  // The limit is checked first.
  expectFailure(testing::runCLI({"list", "--limit", "5x"}, home.path()),
                "--limit must be an integer between 0 and 10000.", "list --limit 5x");
}

// Two recordings known to the index: a two-track movie and a one-track tone.
class AppCliLibrary : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so no test sees files written by another. The
  // index gives both creation dates, half an hour apart, which makes "movie" the newest whatever
  // the dates of the copied files are. The movie's name has a space in it to exercise paths that
  // need quoting in a shell.
  void SetUp() override {
    movie_ = copyInto(testing::twoTrackMovie(), home_ / "Movies/Colloquo/talk one.mov");
    tone_ = copyInto(testing::sineM4A(1.0), home_ / "Desktop/tone.m4a");
    writeIndex(home_, Json::array({
                          {{"id", "tone"}, {"filePath", tone_}, {"createdAt", "2025-03-01T09:00:00Z"}},
                          {{"id", "movie"}, {"filePath", movie_}, {"createdAt", "2025-03-01T09:30:00Z"}},
                      }));
  }

  ProcessResult run(const Words& words) { return testing::runCLI(words, home_.path()); }

  TempDir home_;
  std::string movie_;
  std::string tone_;
};

TEST_F(AppCliLibrary, ListPrintsOneLinePerRecordingNewestFirst) {
  ProcessResult r = run({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The columns are separated by tabs, so the space in "talk one.mov" does not split its field.
  // The movie has two audio tracks and video; the tone has one track and no video.
  EXPECT_EQ(r.out, std::string(kHeader) +
                       "movie\t2025-03-01T09:30:00Z\t00:03\t2\ttrue\ttalk one.mov\n"
                       "tone\t2025-03-01T09:00:00Z\t00:01\t1\tfalse\ttone.m4a\n");
  EXPECT_EQ(r.err, "");

  ProcessResult one = run({"list", "--limit", "1"});
  EXPECT_EQ(one.out, std::string(kHeader) + "movie\t2025-03-01T09:30:00Z\t00:03\t2\ttrue\ttalk one.mov\n");

  // A limit of 0 means no recordings, not an unlimited list. That differs from leaving the option
  // out, which shows everything.
  ProcessResult none = run({"list", "--limit", "0"});
  EXPECT_EQ(none.out, kHeader);
  ProcessResult none_json = run({"list", "--limit", "0", "--json"});
  EXPECT_EQ(none_json.out, "[]\n");
}

TEST_F(AppCliLibrary, ListJsonCarriesTheSummaryKeys) {
  ProcessResult r = run({"list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Looks at the raw text because parsing would hide the difference: "\/" and "/" decode to the
  // same character.
  EXPECT_EQ(r.out.find("\\/"), std::string::npos) << "slashes must not be escaped";
  ASSERT_EQ(r.out.back(), '\n');
  Json list = Json::parse(r.out);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  // The vectors are compared in order, so the names must be listed alphabetically as the program
  // writes them. Keys without a value are expected too, with null, so a reader can rely on the
  // same set for each readable recording. The key mediaError is absent here because both files can
  // be read.
  const std::vector<std::string> keys = {
      "audioTrackCount", "cachedAudioExport", "cachedTranscript", "createdAt", "durationSeconds",
      "fileName", "filePath", "fileSizeBytes", "hasVideo", "id", "isDualTrack", "video"};
  for (const Json& summary : list) {
    std::vector<std::string> got;
    for (const auto& [key, value] : summary.items()) got.push_back(key);
    EXPECT_EQ(got, keys) << summary.dump();
  }
  const Json& movie = list[0];
  EXPECT_EQ(movie["id"], "movie");
  EXPECT_EQ(movie["filePath"], movie_);
  EXPECT_EQ(movie["audioTrackCount"], 2);
  EXPECT_EQ(movie["hasVideo"], true);
  EXPECT_EQ(movie["isDualTrack"], true);
  EXPECT_EQ(movie["video"], nullptr);  // only info describes the video
  EXPECT_EQ(movie["fileSizeBytes"], static_cast<int64_t>(fs::file_size(movie_)));
  // The length comes from the media file, where it need not be exactly three seconds, hence the
  // tolerance. The file size is compared exactly, against the file system.
  EXPECT_NEAR(movie["durationSeconds"].get<double>(), 3.0, 0.1);
  EXPECT_EQ(list[1]["id"], "tone");
  EXPECT_EQ(list[1]["isDualTrack"], false);
}

TEST_F(AppCliLibrary, InfoPrintsSortedKeyLines) {
  ProcessResult json = run({"info", "movie", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  Json summary = Json::parse(json.out);
  EXPECT_EQ(summary["video"], (Json{{"codec", "avc1"}, {"height", 240}, {"width", 320}}));

  // The id is given in capitals while the index has "movie", so this also checks that ids are
  // matched without regard to case.
  ProcessResult text = run({"info", "MOVIE"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The duration is the probe's; its line is checked against the JSON value.
  std::string duration_line;
  std::string rest;
  size_t start = 0;
  // Splits the output into lines and sets the duration line aside. Its digits depend on the probe,
  // so it cannot be part of the fixed text, while all other lines are gathered again in their
  // original order.
  while (start < text.out.size()) {
    size_t end = text.out.find('\n', start);
    std::string line = text.out.substr(start, end - start);
    if (line.rfind("durationSeconds: ", 0) == 0) duration_line = line;
    else rest += line + "\n";
    start = end + 1;
  }
  // Pins the text form of each kind of value: null is written as "<null>", booleans as words, and
  // the nested video object in square brackets with its keys sorted and its strings quoted.
  EXPECT_EQ(rest,
            "audioTrackCount: 2\n"
            "cachedAudioExport: <null>\n"
            "cachedTranscript: <null>\n"
            "createdAt: 2025-03-01T09:30:00Z\n"
            "fileName: talk one.mov\n"
            "filePath: " + movie_ + "\n"
            "fileSizeBytes: " + std::to_string(fs::file_size(movie_)) + "\n"
            "hasVideo: true\n"
            "id: movie\n"
            "isDualTrack: true\n"
            "video: [\"codec\": \"avc1\", \"height\": 240, \"width\": 320]\n");
  ASSERT_FALSE(duration_line.empty());
  // 17 is the length of "durationSeconds: ", so strtod starts at the first digit. The comparison
  // is exact on purpose: the printed number must have enough digits to read back as the same
  // double that the JSON form gives.
  EXPECT_EQ(std::strtod(duration_line.c_str() + 17, nullptr), summary["durationSeconds"].get<double>())
      << duration_line;

  // A path argument resolves to the same index entry.
  ProcessResult by_path = run({"info", "Movies/Colloquo/talk one.mov", "--json"});
  // The relative path is resolved against the current directory, which is the temporary home.
  // Comparing the whole output with the run by id shows that the path leads to the index entry and
  // not to a second recording with an id of its own.
  EXPECT_EQ(by_path.status, 0) << by_path.err;
  EXPECT_EQ(by_path.out, json.out);
}

TEST_F(AppCliLibrary, InfoFailsOnUnreadableMediaWhileListShowsIt) {
  std::string broken = home_ / "Desktop/broken.mov";
  // The file is not in the index and is found by scanning the Desktop folder, so list has to meet
  // it without being told about it.
  testing::writeFile(broken, "this is not a movie");
  ProcessResult info = run({"info", broken});
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.out, "");
  // Only the start of the message is fixed: the path, then a colon. The reason after it comes from
  // the media code, so its wording is left open, but the next line still requires the whole error
  // to fit on one line.
  ASSERT_EQ(info.err.rfind("colloquo-cli: " + broken + ": ", 0), 0u) << info.err;
  EXPECT_EQ(std::count(info.err.begin(), info.err.end(), '\n'), 1) << info.err;

  ProcessResult list = run({"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  Json summaries = Json::parse(list.out);
  ASSERT_EQ(summaries.size(), 3u);
  // Points into summaries, which is not changed afterwards, so the pointer stays valid to the end
  // of the test. The search goes by path because the file's date, and with it its place in the
  // list, depends on when the test runs.
  const Json* found = nullptr;
  for (const Json& s : summaries) {
    if (s["filePath"] == broken) found = &s;
  }
  ASSERT_NE(found, nullptr);
  // The same description info failed with.
  EXPECT_EQ("colloquo-cli: " + (*found)["mediaError"].get<std::string>() + "\n", info.err);
  // A file that cannot be read keeps its place in the list with zero and false in the media
  // fields, so one broken file does not make the whole list fail.
  EXPECT_EQ((*found)["durationSeconds"], 0);
  EXPECT_EQ((*found)["audioTrackCount"], 0);
  EXPECT_EQ((*found)["hasVideo"], false);
}

TEST_F(AppCliLibrary, ExportAudioDefaultsToTheMixedTrack) {
  ProcessResult json = run({"export-audio", "movie", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  Json object = Json::parse(json.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  // Alphabetical and complete, so a key added to or dropped from the export record fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"durationSeconds", "fileSizeBytes", "id", "isDualTrack",
                                            "outputPath", "track"}));
  // Without "--out" the file goes to the exports folder under the id and the track, which keeps
  // the exports of different tracks of one recording apart.
  const std::string output = dataDirectory(home_) + "/exports/movie-mixed.m4a";
  EXPECT_EQ(object["id"], "movie");
  EXPECT_EQ(object["track"], "mixed");
  EXPECT_EQ(object["outputPath"], output);
  EXPECT_EQ(object["isDualTrack"], true);
  // The length must be written as a floating-point number even when it is whole: 3.0 is read back
  // as a float, but 3 would be read as an integer and fail. The wider tolerance on the next line
  // allows for the encoder changing the length a little.
  EXPECT_TRUE(object["durationSeconds"].is_number_float());
  EXPECT_NEAR(object["durationSeconds"].get<double>(), 3.0, 0.25);
  EXPECT_EQ(object["fileSizeBytes"], static_cast<int64_t>(fs::file_size(output)));

  // The "out" folder does not exist yet and the path is relative. The command has to create the
  // folder, and it prints the full path below the home instead of the words it was given.
  ProcessResult text = run({"export-audio", "movie", "--track", "system", "--out", "out/system.m4a"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, home_ / "out/system.m4a\n");
  EXPECT_TRUE(fs::exists(home_ / "out/system.m4a"));
}

TEST_F(AppCliLibrary, ExtractFramesPrintsPathsOrRecords) {
  // The two times use different notations, plain seconds and minutes with seconds. Each gives a
  // file named after its second, and the paths are printed in the order asked for.
  ProcessResult text = run({"extract-frames", "movie", "--at", "1,0:02", "--out-dir", "shots"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, home_ / "shots/frame_1s.png\n" + home_ / "shots/frame_2s.png\n");

  // No output folder is given here, so the test follows the paths in the records. It checks that
  // the second file exists and makes no assumption about where it lies.
  ProcessResult json = run({"extract-frames", "movie", "--count", "2", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  Json frames = Json::parse(json.out);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["timestamp"], "00:01");
  EXPECT_TRUE(fs::exists(frames[1]["path"].get<std::string>()));

  // No video, no frames, and nothing on standard output.
  expectFailure(run({"extract-frames", "tone"}), "Recording has no video track", "tone");
}

TEST_F(AppCliLibrary, TranscriptPrintsPathAndMarkdown) {
  const std::string cached = dataDirectory(home_) + "/transcripts/movie.md";
  fs::create_directories(fs::path(cached).parent_path());
  // The transcript is planted by hand, so no speech recognition runs in this test. The expected
  // results can then be exact, with the text coming back unchanged.
  const std::string markdown = "# talk one\n\n**Speaker 1** [00:00] hello\n";
  testing::writeFile(cached, markdown);

  ProcessResult text = run({"transcript", "movie"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The text form is the path, an empty line and the file's content, followed by one more line
  // feed although the content already ends in one.
  EXPECT_EQ(text.out, cached + "\n\n" + markdown + "\n");

  // Naming an engine does not cause a new transcript: cached is still true, and the text is the
  // planted one.
  ProcessResult json = run({"transcript", "movie", "--json", "--engine", "apple"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(Json::parse(json.out),
            (Json{{"id", "movie"}, {"transcriptPath", cached}, {"markdown", markdown}, {"cached", true}}));
}

// A property list with the interview keys as given and one unrelated key.
std::string xmlPlist(const std::string& members) {
  // The members are inserted as they are, without escaping, so callers must pass well-formed key
  // and value elements.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>" + members + "</dict></plist>\n";
}

// The plist's top-level members as JSON (booleans, strings and integers).
Json readPlist(const std::string& path) {
  std::string bytes = testing::readFile(path);
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  Json out = Json::object();
  // root stays null when the bytes cannot be parsed. That case and a top level that is no
  // dictionary both return JSON null, which equals no object, so the caller's comparison fails and
  // prints it.
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    if (root != nullptr) plist_free(root);
    return nullptr;
  }
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, it, &key, &value);
    // The iterator signals its end by leaving the key null; there is no separate count or status
    // to test.
    if (key == nullptr) break;
    switch (plist_get_node_type(value)) {
      case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(value, &b);
        out[key] = b != 0;
        break;
      }
      case PLIST_STRING: {
        // The library hands out an allocated copy of the string, so it is copied into the JSON
        // value first and then freed. The value node itself belongs to the tree and must not be
        // freed inside the loop.
        char* s = nullptr;
        plist_get_string_val(value, &s);
        out[key] = std::string(s);
        std::free(s);
        break;
      }
      case PLIST_UINT: {
        uint64_t n = 0;
        plist_get_uint_val(value, &n);
        out[key] = n;
        break;
      }
      default:
        // A type not handled above becomes a marker text, so it shows up as a difference and is
        // not silently dropped.
        out[key] = "(other)";
    }
    std::free(key);
  }
  // The iterator is a separate allocation that plist_free does not release along with the tree, so
  // both calls are needed.
  std::free(it);
  plist_free(root);
  return out;
}

// The mode is passed separately from the two settings because it does not simply follow recordMic:
// with both settings true the report says OFF.
std::string interviewReport(const char* mode, const char* record_mic, const char* remux_audio) {
  return std::string("Interview mode: ") + mode + "\nrecordMic: " + record_mic +
         "\nremuxAudio: " + remux_audio +
         "\nChanges apply to future recordings; an active recording is not restarted.\n";
}

TEST(AppCli, InterviewModeReportsWithoutWriting) {
  TempDir home;
  for (const Words& words : {Words{"interview-mode"}, Words{"interview-mode", "--status"}}) {
    ProcessResult r = testing::runCLI(words, home.path());
    EXPECT_EQ(r.status, 0) << joined(words);
    EXPECT_EQ(r.out, interviewReport("OFF", "false", "false")) << joined(words);
    EXPECT_EQ(r.err, "") << joined(words);
  }
  // Asking for the status must not create the preferences file. The check has to stand before the
  // lines below, which write one.
  EXPECT_FALSE(fs::exists(preferencesPath(home)));

  fs::create_directories(home / "Library/Preferences");
  testing::writeFile(preferencesPath(home),
                     xmlPlist("<key>recordMic</key><true/><key>remuxAudio</key><true/>"));
  EXPECT_EQ(testing::runCLI({"interview-mode"}, home.path()).out, interviewReport("OFF", "true", "true"));
  // The settings may be stored as other types than booleans: the string "YES" counts as true and
  // the integer 0 as false. Together they make the mode ON, which needs the microphone recorded
  // and remuxing off.
  testing::writeFile(preferencesPath(home),
                     xmlPlist("<key>recordMic</key><string>YES</string><key>remuxAudio</key><integer>0</integer>"));
  EXPECT_EQ(testing::runCLI({"interview-mode"}, home.path()).out, interviewReport("ON", "true", "false"));
}

TEST(AppCli, InterviewModeSwitchesAndKeepsOtherPreferences) {
  TempDir home;
  fs::create_directories(home / "Library/Preferences");
  // The file starts with two settings that have nothing to do with the mode, a string and an
  // integer, and with remuxAudio set to true so that switching on has to change it.
  testing::writeFile(preferencesPath(home),
                     xmlPlist("<key>saveDirectory</key><string>~/Recordings</string>"
                              "<key>remuxAudio</key><true/><key>frameRate</key><integer>30</integer>"));

  ProcessResult on = testing::runCLI({"interview-mode", "--on"}, home.path());
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, interviewReport("ON", "true", "false"));
  EXPECT_EQ(on.err, "");
  // The whole dictionary is compared, so this checks both that the two interview keys were set and
  // that the unrelated ones kept their values and types.
  EXPECT_EQ(readPlist(preferencesPath(home)),
            (Json{{"saveDirectory", "~/Recordings"}, {"frameRate", 30}, {"recordMic", true}, {"remuxAudio", false}}));
  // After the switch only the owner may read or write the file.
  EXPECT_EQ(testing::fileMode(preferencesPath(home)), 0600);

  ProcessResult off = testing::runCLI({"interview-mode", "--off"}, home.path());
  EXPECT_EQ(off.status, 0) << off.err;
  // Switching off sets both keys as well: the microphone goes to false and remuxing back to true.
  // It does not remove the keys or restore earlier values.
  EXPECT_EQ(off.out, interviewReport("OFF", "false", "true"));
  EXPECT_EQ(readPlist(preferencesPath(home)),
            (Json{{"saveDirectory", "~/Recordings"}, {"frameRate", 30}, {"recordMic", false}, {"remuxAudio", true}}));

  // A conflict changes nothing.
  const std::string before = testing::readFile(preferencesPath(home));
  expectFailure(testing::runCLI({"interview-mode", "--on", "--status"}, home.path()),
                "Use only one of --status, --on, --off.", "--on --status");
  // Compares bytes and not parsed values, so even rewriting the file with the same settings would
  // fail.
  EXPECT_EQ(testing::readFile(preferencesPath(home)), before);

  // A switch on a fresh home creates the store.
  TempDir fresh;
  // Neither the preferences folder nor the file exists in this home. The result holds just the two
  // interview keys, so the other settings are not filled in with defaults.
  ProcessResult created = testing::runCLI({"interview-mode", "--on"}, fresh.path());
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(readPlist(preferencesPath(fresh)), (Json{{"recordMic", true}, {"remuxAudio", false}}));
}

TEST(AppCli, InterviewModeNeverOverwritesAnUnreadableStore) {
  TempDir home;
  fs::create_directories(home / "Library/Preferences");
  const std::string garbage = "this is not a property list <dict>";
  testing::writeFile(preferencesPath(home), garbage);

  // Both directions must refuse: writing a new dictionary over bytes that could not be parsed
  // would lose whatever they held. The content is checked after each attempt, so the failure
  // message names the flag that changed it.
  for (const char* flag : {"--on", "--off"}) {
    expectFailure(testing::runCLI({"interview-mode", flag}, home.path()),
                  "Could not persist Colloquo preferences.", flag);
    EXPECT_EQ(testing::readFile(preferencesPath(home)), garbage) << flag;
  }
  // Reading it is harmless: nothing is set.
  ProcessResult report = testing::runCLI({"interview-mode"}, home.path());
  EXPECT_EQ(report.status, 0);
  EXPECT_EQ(report.out, interviewReport("OFF", "false", "false"));
}

TEST(AppCli, UndeliverableOutputIsAFailure) {
  TempDir home;
  // The shell is there only to redirect the output. The first word after the script becomes "$0",
  // here the program's path, and exec replaces the shell with it, so the status and the error text
  // are the program's own. Writing to /dev/full always fails with "no space left", which the
  // program has to notice even though help itself succeeded.
  ProcessResult r = testing::runProcess(
      {"/bin/sh", "-c", "exec \"$0\" --help >/dev/full", COLLOQUO_CLI_BINARY}, {{"HOME", home.path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "colloquo-cli: standard output: No space left on device\n");
}

// The command's own speech service hands the model's files on: the notes
// (and with them the adapted second pass, which works on the same files)
// reach the real decoder, not only a service made in-process.
TEST(AppCli, SlowTranscriptHearsANameOnlyFromTheNotes) {
  TempDir home;
  const std::string wav = home / "call.wav";
  // The speech is synthesized, so the spoken words are known and no recorded voice has to be kept
  // with the tests. The name is said three times, which gives recognition several chances to hear
  // it.
  ProcessResult said = testing::runProcess(
      {"espeak-ng", "-v", "en-us", "-s", "150", "-w", wav,
       "Please send the report to Priya. Priya will read it tomorrow morning. "
       "Thank you, Priya."});
  ASSERT_EQ(said.status, 0) << said.err;
  const std::string call = copyInto(
      testing::mediaFixture("transcribe-notes-call.m4a",
                            {"-i", wav, "-ar", "48000", "-c:a", "aac", "-b:a", "96k"}),
      home / "Desktop/call.m4a");
  testing::writeFile(home / "notes.txt", "Call with Priya Raman about the quarterly report.\n");
  // "--force" is needed because the runs share one home and one recording; without it a later run
  // would be given the transcript cached by an earlier one. "--one-pass" goes with every run, so
  // the runs differ only in the notes option.
  auto transcript = [&](const Words& more) {
    Words words = {"transcript", call, "--engine", "apple", "--lang", "en-US", "--one-pass",
                   "--force"};
    words.insert(words.end(), more.begin(), more.end());
    return testing::runCLI(words, home.path());
  };
  const ProcessResult plain = transcript({});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The search is for lower-case "priya" while the notes write "Priya", so a later match has to
  // come from recognized words and not from the notes being copied into the output. This first run
  // shows that the model misses the name without help.
  EXPECT_EQ(plain.out.find("priya"), std::string::npos) << plain.out;
  const ProcessResult noted = transcript({"--notes", home / "notes.txt"});
  ASSERT_EQ(noted.status, 0) << noted.err;
  EXPECT_NE(noted.out.find("priya"), std::string::npos) << noted.out;
  EXPECT_EQ(noted.err, "");
  const ProcessResult missing = transcript({"--notes", home / "gone.txt"});
  // A notes file that cannot be read does not stop the transcript. The run succeeds with the same
  // output as the one without notes, and one line on standard error names the file that was left
  // out.
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(missing.out, plain.out);
  EXPECT_EQ(missing.err.rfind("Notes file " + (home / "gone.txt") + " is left out: ", 0), 0u)
      << missing.err;
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
}

}  // namespace
}  // namespace colloquo
