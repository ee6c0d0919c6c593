#include "app/search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "library/json.h"
#include "testutil/test_util.h"
#include "transcribe/markdown.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;
using testing::writeFile;

const std::string kSystem(kSystemSpeakerLabel);
const std::string kMe(kOtherSpeakerLabel);

TEST(AppSearchMatcher, FoldsCaseAndMatchesLiterally) {
  const struct {
    const char* query;
    const char* text;
    bool matches;
  } kCases[] = {
      {"budget", "The BUDGET was cut", true},
      {"BUDGET", "the budget", true},
      {"budgets", "the budget", false},
      {"Ä", "ärger", true},
      {"äpfel", "ÄPFEL und Birnen", true},
      {"straße", "STRASSE", true},        // full folding: ß is ss
      {"STRASSE", "Straße", true},
      {"ǅ", "ǆ", true},                   // title case folds too
      {"K", "k", true},                  // Kelvin sign folds to ASCII k
      {"σ", "ΟΔΟΣ", true},               // final and medial sigma fold alike
      {"预算", "我们讨论了预算的问题", true},
      {"预算", "我们讨论了问题", false},
      {"ä", "a\xCC\x88rger", true},      // decomposed text, composed query
      {"a\xCC\x88", "ärger", true},      // and the other way round
      {"a", "a\xCC\x88", false},         // a letter with a mark is another letter
      {"q", "q\xCC\x88", false},         // even where no composed form exists
      {"q", "q\xCC\x88 q", true},        // a later plain q still counts
      {"a.c", "abc", false},             // pattern characters are literal
      {"a.c", "xa.cx", true},
      {"(x)*", "(X)*", true},
      {"[", "a[b", true},
      {"\\d", "\\D", true},
      {"^$", "a^$b", true},
      {" two", "one two", true},
      {"caf\xC3\xA9", "CAFÉ", true},
  };
  for (const auto& c : kCases) {
    TextMatcher matcher(c.query);
    EXPECT_EQ(matcher.matches(c.text), c.matches) << c.query << " in " << c.text;
  }
}

TEST(AppSearchMatcher, QueriesOfOnlySpaceOrBadBytesAreRefused) {
  const struct {
    std::string query;
    std::string message;
  } kCases[] = {
      {"", "The search query is empty. Give the words to find. Run --help."},
      {"   ", "The search query is empty. Give the words to find. Run --help."},
      {"\t\n", "The search query is empty. Give the words to find. Run --help."},
      {"\xE3\x80\x80", "The search query is empty. Give the words to find. Run --help."},
      {"a\xFF", "The search query is not UTF-8 text. Run --help."},
  };
  for (const auto& c : kCases) {
    try {
      checkSearchQuery(c.query);
      ADD_FAILURE() << "accepted [" << c.query << "]";
    } catch (const CLIError& e) {
      EXPECT_EQ(e.message(), c.message) << "[" << c.query << "]";
    }
  }
  EXPECT_NO_THROW(checkSearchQuery(" x "));
}

TEST(AppSearchMarkdown, ReadsBackTheSegmentLinesItWrites) {
  const std::string document = renderTranscriptMarkdown(
      "[00:01] not a segment.mov", 4000, true, "apple", "en-US",
      {{1, "hello", kSystem},
       {3725, "late", kMe},
       {2, "**bold**: text", std::nullopt},
       {4, "", kMe},
       {5, "plain\nwrapped", std::nullopt}});
  std::vector<std::string> read;
  forEachSegmentLine(document, [&read](const SegmentLine& line) {
    read.push_back(std::string(line.clock) + "|" + std::to_string(line.seconds) + "|" +
                   (line.speaker ? std::string(*line.speaker) : "-") + "|" +
                   std::string(line.text));
  });
  EXPECT_EQ(read, (std::vector<std::string>{"00:01|1|" + kSystem + "|hello",
                                            "00:02|2|-|**bold**: text",
                                            "00:05|5|-|plain wrapped",
                                            "01:02:05|3725|" + kMe + "|late"}));
  // Lines that only resemble segments are passed over.
  const std::string odd = "# Meeting Transcript\n[00:01] header\n\n[0:01] short\n[00:60] x\n"
                          "[00:01:02:03] x\n[00:01]no space\n_No speech recognized._\n[00:07] ok";
  std::vector<Segment> segments = readTranscriptSegments(odd);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].seconds, 7);
  EXPECT_EQ(segments[0].text, "ok");
}

// A library in a temporary home: recordings in the index, transcripts in the
// cache as the transcript command writes them.
class AppSearchCommand : public ::testing::Test {
 protected:
  std::string data() const { return home_ / "Library/Application Support/Colloquo"; }
  std::string transcript(const std::string& id) const { return data() + "/transcripts/" + id + ".md"; }

  // A recording file (never probed by search) and its index entry.
  Json recording(const std::string& id, const std::string& created) {
    const std::string path = home_ / ("Movies/" + id + ".m4a");
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, "not probed");
    return Json{{"id", id}, {"filePath", path}, {"createdAt", created}};
  }

  void writeTranscript(const std::string& id, const std::vector<Segment>& segments) {
    fs::create_directories(data() + "/transcripts");
    writeFile(transcript(id),
              renderTranscriptMarkdown(id + ".m4a", 600, true, "apple", "en-US", segments));
  }

  void writeIndex(const Json& entries) {
    fs::create_directories(data());
    writeFile(data() + "/recordings.json", entries.dump());
  }

  ProcessResult run(const std::vector<std::string>& words) {
    return testing::runCLI(words, home_.path());
  }

  TempDir home_;
};

TEST_F(AppSearchCommand, FindsSegmentsNewestRecordingFirstInTimeOrder) {
  writeIndex(Json::array({recording("older", "2026-01-01T10:00:00Z"),
                          recording("newer", "2026-02-01T10:00:00Z"),
                          recording("chinese", "2025-12-01T10:00:00Z")}));
  writeTranscript("older", {{65, "The Budget is fine", kSystem}, {5, "budget first", kMe}});
  writeTranscript("newer", {{3, "no match here", kSystem}, {9, "BUDGET again", std::nullopt}});
  writeTranscript("chinese", {{12, "我们讨论了预算", kSystem}, {20, "没有", kMe}});

  const struct {
    std::string query;
    std::string out;
  } kCases[] = {
      {"budget", "newer  [00:09]  BUDGET again\n"
                 "older  [00:05]  " + kMe + ": budget first\n"
                 "older  [01:05]  " + kSystem + ": The Budget is fine\n"},
      {"预算", "chinese  [00:12]  " + kSystem + ": 我们讨论了预算\n"},
      {"面试官", ""},           // the speaker label is not searched
      {"Meeting Transcript", ""},  // nor the header
      {"en-US", ""},
      {"budget.", ""},           // literal: the point is no wildcard
  };
  for (const auto& c : kCases) {
    ProcessResult r = run({"search", c.query});
    EXPECT_EQ(r.status, 0) << c.query << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.query;
    EXPECT_EQ(r.err, "") << c.query;
  }
}

TEST_F(AppSearchCommand, JsonArrayNamesRecordingTranscriptAndSegment) {
  writeIndex(Json::array({recording("rec", "2026-01-01T10:00:00Z")}));
  writeTranscript("rec", {{61.7, "Ärger", kSystem}, {3700, "ärger", std::nullopt}});
  ProcessResult r = run({"search", "ÄRGER", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out),
            Json::parse(R"([
      {"id": "rec", "path": ")" + (home_ / "Movies/rec.m4a") + R"(",
       "transcriptPath": ")" + transcript("rec") + R"(",
       "seconds": 61, "clock": "01:01", "speaker": ")" + kSystem + R"(", "text": "Ärger"},
      {"id": "rec", "path": ")" + (home_ / "Movies/rec.m4a") + R"(",
       "transcriptPath": ")" + transcript("rec") + R"(",
       "seconds": 3700, "clock": "01:01:40", "speaker": null, "text": "ärger"}])"));

  ProcessResult none = run({"search", "nowhere", "--json"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "[]\n");
  ProcessResult none_text = run({"search", "nowhere"});
  EXPECT_EQ(none_text.status, 0);
  EXPECT_EQ(none_text.out, "");
}

// Each transcript the tool would not have written is skipped with one line;
// the others are still searched.
TEST_F(AppSearchCommand, SkipsBrokenTranscriptsWithOneLineEach) {
  const std::vector<std::string> ids = {"good",   "latin1", "binary", "huge",
                                        "outside", "fifo",  "unreadable"};
  Json entries = Json::array();
  for (size_t i = 0; i < ids.size(); ++i) {
    entries.push_back(recording(ids[i], "2026-01-0" + std::to_string(i + 1) + "T10:00:00Z"));
    writeTranscript(ids[i], {{1, "needle " + ids[i], std::nullopt}});
  }
  writeIndex(entries);
  writeFile(transcript("latin1"), "# Meeting Transcript\n\n[00:01] needle \xE4rger\n");
  writeFile(transcript("binary"), "# Meeting Transcript\n\n[00:01] needle\n" + std::string(4, '\0'));
  ASSERT_EQ(::truncate(transcript("huge").c_str(), off_t{33} << 20), 0);
  TempDir elsewhere;
  writeFile(elsewhere / "secret.md", "# Meeting Transcript\n\n[00:01] needle outside\n");
  fs::remove(transcript("outside"));
  fs::create_symlink(elsewhere / "secret.md", transcript("outside"));
  fs::remove(transcript("fifo"));
  ASSERT_EQ(::mkfifo(transcript("fifo").c_str(), 0600), 0);
  ::chmod(transcript("unreadable").c_str(), 0);
  const bool root = ::geteuid() == 0;  // root reads any file

  ProcessResult r = run({"search", "NEEDLE"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, root ? "unreadable  [00:01]  needle unreadable\ngood  [00:01]  needle good\n"
                        : "good  [00:01]  needle good\n");
  auto line = [&](const std::string& id, const std::string& why) {
    return "Skipping transcript " + transcript(id) + ": " + why + ". Run transcript " + id +
           " --force to make it again.\n";
  };
  // Newest first, as discovery orders the recordings.
  EXPECT_EQ(r.err, (root ? "" : line("unreadable", "Permission denied")) +
                       line("fifo", "not a regular file") +
                       line("outside", "a symbolic link out of the transcripts folder") +
                       line("huge", "larger than 32 MiB") + line("binary", "binary data") +
                       line("latin1", "not UTF-8 text"));
}

TEST_F(AppSearchCommand, CountsRecordingsWithoutTranscriptInOneLine) {
  Json gone = recording("gone", "2026-01-05T10:00:00Z");
  writeIndex(Json::array({recording("a", "2026-01-01T10:00:00Z"),
                          recording("b", "2026-01-02T10:00:00Z"), gone,
                          recording("c", "2026-01-03T10:00:00Z")}));
  fs::remove(gone["filePath"].get<std::string>());
  writeTranscript("c", {{1, "word", std::nullopt}});
  ProcessResult r = run({"search", "word"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "c  [00:01]  word\n");
  EXPECT_EQ(r.err,
            "2 recordings have no transcript yet and were not searched. Run transcript on them "
            "first (list --json shows them with \"cachedTranscript\": null).\n");

  writeTranscript("b", {{1, "word", std::nullopt}});
  r = run({"search", "word"});
  EXPECT_EQ(r.err, "1 recording has no transcript yet and was not searched. Run transcript a "
                   "first.\n");
}

TEST_F(AppSearchCommand, QueryErrorsAreUsageErrors) {
  const struct {
    std::vector<std::string> words;
    std::string message;
  } kCases[] = {
      {{"search"}, "search expects one query; quote a query of several words. Run --help."},
      {{"search", "two", "words"},
       "search expects one query; quote a query of several words. Run --help."},
      {{"search", ""}, "The search query is empty. Give the words to find. Run --help."},
      {{"search", "  "}, "The search query is empty. Give the words to find. Run --help."},
      {{"search", "x", "--force"}, "Unknown option for search: --force"},
  };
  for (const auto& c : kCases) {
    ProcessResult r = run(c.words);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "colloquo-cli: " + c.message + "\n");
  }
}

}  // namespace
}  // namespace colloquo
