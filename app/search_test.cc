#include "app/search.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/search_hits.h"
#include "app/search_index.h"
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

// The segments as the index keeps them read back as the document does, and
// a row that is damaged (its bytes, the text it names, a link or bounds) is
// caught where it is used: the text then says it is damaged.
TEST(AppSearchHits, KeptSegmentsReadBackAndDamageIsCaught) {
  const std::string document = renderTranscriptMarkdown(
      "a.m4a", 600, true, "apple", "en-US",
      {{1, "apple pie", kSystem}, {3, "is sweet", kSystem}, {4, "tart", kMe}});
  const TranscriptText read = TranscriptText::read(document);
  ASSERT_EQ(read.size(), 3u);
  const std::vector<PackedSegment>& rows = read.rows();
  const std::string packed(reinterpret_cast<const char*>(rows.data()),
                           rows.size() * sizeof(PackedSegment));
  auto describe = [](const TranscriptText& text, size_t i) {
    const SegmentLine line = text.segment(i);
    return std::string(line.clock) + "|" + std::to_string(line.seconds) + "|" +
           (line.speaker ? std::string(*line.speaker) : "-") + "|" + std::string(line.text) +
           "|" + std::to_string(text.next(i)) + "|" + std::to_string(text.previous(i));
  };
  const TranscriptText kept = TranscriptText::packed(packed, document);
  ASSERT_EQ(kept.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(describe(kept, i), describe(read, i)) << i;
  EXPECT_EQ(read.next(0), 1u);
  EXPECT_FALSE(kept.damaged());

  const size_t text_at = document.find("is sweet");
  const struct {
    std::string name;
    std::string rows;
    std::string document;
  } kDamages[] = {
      {"text it names", packed, [&] {
         std::string d = document;
         d[text_at] = 'I';
         return d;
       }()},
      {"row bytes", [&] {
         std::string r = packed;
         r[sizeof(PackedSegment) + 20] ^= 1;  // the middle row's seconds
         return r;
       }(), document},
      {"link out of range", [&] {
         std::string r = packed;
         r[sizeof(PackedSegment) + 24] = 9;  // the middle row's next
         return r;
       }(), document},
      {"document cut short", packed, document.substr(0, text_at)},
  };
  for (const auto& damage : kDamages) {
    const TranscriptText text = TranscriptText::packed(damage.rows, damage.document);
    EXPECT_EQ(describe(text, 0), describe(read, 0)) << damage.name;  // row 0 is whole
    EXPECT_FALSE(text.damaged()) << damage.name;
    text.segment(1);
    EXPECT_TRUE(text.damaged()) << damage.name;
  }
  const TranscriptText text = TranscriptText::packed(packed, document);
  text.segment(3);  // past the end
  EXPECT_TRUE(text.damaged());
}

// A transcript's filter lets through every query folded into its text, a
// few bytes short of a trigram included, and rules out what is not there.
TEST(AppSearchIndex, TrigramFilterPassesOverOnlyWhatIsNotThere) {
  const struct {
    std::string text;
    std::string query;
    bool mayBeIn;
  } kCases[] = {
      {"apple pie\nbudget review", "pie", true},
      {"apple pie\nbudget review", "e pi", true},        // across a space
      {"apple pie\nbudget review", "pie\nbud", true},   // across chains
      {"apple pie\nbudget review", "pi", true},          // no trigram: nothing ruled out
      {"apple pie\nbudget review", "pies", false},
      {"apple pie\nbudget review", "zanzibar", false},
      {"我们讨论了预算", "预算", true},
      {"我们讨论了预算", "算", true},
      {"我们讨论了项目", "预算", false},
  };
  for (const auto& c : kCases) {
    const TrigramFilter text = TrigramFilter::of(c.text);
    ASSERT_EQ(text.bytes().size(), kTrigramFilterBytes);
    EXPECT_EQ(TrigramFilter::of(c.query).mayBeIn(text.bytes()), c.mayBeIn)
        << c.query << " in " << c.text;
  }
  EXPECT_FALSE(TrigramFilter::of("pie").mayBeIn(std::string(100, '\xff'))) << "a short filter";
}

// An index entry for a transcript of `text` at `path`, as search makes one.
IndexedTranscript indexedTranscript(const std::string& path, const std::string& text) {
  IndexedTranscript t;
  t.path = path;
  t.document = renderTranscriptMarkdown("x.m4a", 600, true, "apple", "en-US",
                                        {{1, text, std::nullopt}});
  const TranscriptText read = TranscriptText::read(t.document);
  FoldedTranscript folded = foldTranscript(read);
  t.folded = std::move(folded.folded);
  t.offsets = std::move(folded.offsets);
  t.segments = std::move(folded.segments);
  t.rows.assign(reinterpret_cast<const char*>(read.rows().data()),
                read.rows().size() * sizeof(PackedSegment));
  WordBreaker words;
  t.vocabulary = transcriptVocabulary(read, words);
  return t;
}

// A search that read the entries before another let go of a record meets
// that record erased: it takes the entry for stale and reads the transcript,
// and leaves the index alone; a record still named that does not check is
// damage, and the index is made anew.
TEST(AppSearchIndex, ErasedRecordIsStaleButDamageIsCaught) {
  TempDir dir;
  const std::string path = dir / "index.sqlite";
  const std::string md = dir / "x.md";
  std::unique_ptr<SearchIndex> writer = SearchIndex::open(path, "sounds");
  ASSERT_TRUE(writer);
  writer->update({indexedTranscript(md, "apple zanzibarian pie")}, {}, {});

  std::unique_ptr<SearchIndex> early = SearchIndex::open(path, "sounds");
  const std::map<std::string, SearchIndex::Entry> seen = early->entries();
  ASSERT_EQ(seen.count(md), 1u);
  std::unique_ptr<SearchIndex::Reader> reader = early->reader();
  writer->update({indexedTranscript(md, "apple quince pie")}, {}, {});
  EXPECT_EQ(testing::readFile(path + ".pack").find("zanzibarian"), std::string::npos);

  ScannedTranscript scanned;
  EXPECT_FALSE(reader->scanned(seen.at(md), SearchIndex::Reader::kFolded, scanned));
  early->update({}, {}, {});  // would make the index anew after damage
  auto now = SearchIndex::open(path, "sounds")->entries();
  ASSERT_EQ(now.count(md), 1u) << "an erased record was taken for damage";
  scanned = {};
  std::unique_ptr<SearchIndex> later = SearchIndex::open(path, "sounds");
  std::unique_ptr<SearchIndex::Reader> later_reader = later->reader();
  ASSERT_TRUE(later_reader->scanned(now.at(md), SearchIndex::Reader::kFolded, scanned));
  EXPECT_NE(scanned.folded.find("quince"), std::string::npos);

  std::string pack = testing::readFile(path + ".pack");
  const size_t quince = pack.find("quince");
  ASSERT_NE(quince, std::string::npos);
  pack[quince] ^= 0x20;
  writeFile(path + ".pack", pack);
  std::unique_ptr<SearchIndex> damaged = SearchIndex::open(path, "sounds");
  EXPECT_FALSE(damaged->reader()->scanned(now.at(md), SearchIndex::Reader::kFolded, scanned));
  damaged->update({}, {}, {});
  EXPECT_EQ(SearchIndex::open(path, "sounds")->entries().count(md), 0u) << "damage not caught";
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
      {"budget", "newer.m4a  (newer)\n"
                 "  [00:09]  **BUDGET** again\n"
                 "older.m4a  (older)\n"
                 "  [00:05]  " + kMe + ": **budget** first\n"
                 "  [01:05]  " + kSystem + ": The **Budget** is fine\n"},
      {"预算", "chinese.m4a  (chinese)\n  [00:12]  " + kSystem + ": 我们讨论了**预算**\n"},
  };
  for (const auto& c : kCases) {
    ProcessResult r = run({"search", c.query, "--exact"});
    EXPECT_EQ(r.status, 0) << c.query << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.query;
    EXPECT_EQ(r.err, "") << c.query;
  }
  // Neither the speaker labels nor the header are searched, and the query is
  // literal: nothing found is status 1 with nothing on standard output.
  for (const std::string query : {"面试官", "Meeting Transcript", "en-US", "budget."}) {
    for (const bool json : {false, true}) {
      std::vector<std::string> words = {"search", query, "--exact"};
      if (json) words.push_back("--json");
      ProcessResult r = run(words);
      EXPECT_EQ(r.status, 1) << query;
      EXPECT_EQ(r.out, "") << query;
      EXPECT_EQ(r.err, "") << query;
    }
  }
}

// A phrase the recognizer cut in two is found where it begins, with the
// words around it from the same speaker's segments.
TEST_F(AppSearchCommand, FindsAPhraseAcrossTwoSegmentsWithItsContext) {
  writeIndex(Json::array({recording("rec", "2026-01-01T10:00:00Z")}));
  writeTranscript("rec", {{0, "one two three four five six seven", kSystem},
                          {8, "we should look at the quarterly", kSystem},
                          {9, "yes", kMe},
                          {12, "budget review next week and then", kSystem},
                          {70, "budget later", kSystem},
                          {80, "quarterly", kMe},
                          {200, "budget", kMe}});
  const struct {
    std::vector<std::string> words;
    std::string out;
  } kCases[] = {
      // The continuation is the same speaker's next segment, not "yes".
      {{"search", "quarterly budget review", "--context", "3", "--exact"},
       "rec.m4a  (rec)\n"
       "  [00:08]  " + kSystem + ": \xE2\x80\xA6look at the **quarterly budget review** next "
       "week and\xE2\x80\xA6\n"},
      // Context reaches into the segment continued (one, no further) and
      // the one continuing; 70 s is too late to continue the 12 s one.
      {{"search", "budget", "--context", "9", "--exact"},
       "rec.m4a  (rec)\n"
       "  [00:12]  " + kSystem + ": \xE2\x80\xA6we should look at the quarterly "
       "**budget** review next week and then\n"
       "  [01:10]  " + kSystem + ": **budget** later\n"
       "  [03:20]  " + kMe + ": **budget**\n"},
      // 120 s apart: not one phrase.
      {{"search", "quarterly budget", "--context", "0", "--exact"},
       "rec.m4a  (rec)\n"
       "  [00:08]  " + kSystem + ": \xE2\x80\xA6**quarterly budget**\xE2\x80\xA6\n"},
  };
  for (const auto& c : kCases) {
    ProcessResult r = run(c.words);
    EXPECT_EQ(r.status, 0) << c.words[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.words[1];
  }
}

TEST_F(AppSearchCommand, JsonArrayNamesRecordingTranscriptSegmentAndContext) {
  writeIndex(Json::array({recording("rec", "2026-01-01T10:00:00Z")}));
  writeTranscript("rec", {{61.7, "großer Ärger heute", kSystem},
                          {3700, "ärger", std::nullopt}});
  ProcessResult r = run({"search", "ÄRGER", "--json", "--context", "1", "--exact"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string common = R"("id": "rec", "fileName": "rec.m4a", "path": ")" +
                             (home_ / "Movies/rec.m4a") + R"(", "transcriptPath": ")" +
                             transcript("rec") + R"(", "soundsLike": false, "audio": false, )";
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"([
      {)" + common + R"("seconds": 61, "clock": "01:01", "speaker": ")" + kSystem + R"(",
       "text": "großer Ärger heute", "match": "Ärger", "before": "großer ", "after": " heute"},
      {)" + common + R"("seconds": 3700, "clock": "01:01:40", "speaker": null,
       "text": "ärger", "match": "ärger", "before": "", "after": ""}])"));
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

  auto line = [&](const std::string& id, const std::string& why) {
    return "Skipping transcript " + transcript(id) + ": " + why + ". Run transcript " + id +
           " --force to make it again.\n";
  };
  // Twice: the second search goes through the index the first one made.
  for (int pass = 0; pass < 2; ++pass) {
    ProcessResult r = run({"search", "NEEDLE", "--context", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, root ? "unreadable.m4a  (unreadable)\n  [00:01]  **needle**\xE2\x80\xA6\n"
                            "good.m4a  (good)\n  [00:01]  **needle**\xE2\x80\xA6\n"
                          : "good.m4a  (good)\n  [00:01]  **needle**\xE2\x80\xA6\n");
    // Newest first, as discovery orders the recordings.
    EXPECT_EQ(r.err, (root ? "" : line("unreadable", "Permission denied")) +
                         line("fifo", "not a regular file") +
                         line("outside", "a symbolic link out of the transcripts folder") +
                         line("huge", "larger than 32 MiB") + line("binary", "binary data") +
                         line("latin1", "not UTF-8 text"));
  }
}

// Transcripts are searched on several threads; what a search prints, and
// the order of its warnings, are the same for any number of them, whether
// it reads the transcripts or the index made from them. Many transcripts
// per thread, hits in most of them (literal, by sound and across two
// segments), and broken ones among them.
TEST_F(AppSearchCommand, OutputIsTheSameForAnyNumberOfThreads) {
  const std::vector<std::string> words = {"the", "team", "plan", "review", "budget", "numbers",
                                          "customer", "design", "meeting", "week", "idea",
                                          "badge", "budgie", "bud", "get"};
  Json entries = Json::array();
  uint32_t seed = 7;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int i = 0; i < 96; ++i) {
    const std::string id = "r" + std::to_string(100 + i);
    entries.push_back(recording(id, "2026-03-" + std::to_string(10 + i % 18) + "T" +
                                        std::to_string(10 + i / 18) + ":00:00Z"));
    std::vector<Segment> segments;
    for (int k = 0; k < 60; ++k) {
      std::string text;
      for (uint32_t w = 0, n = 3 + next(8); w < n; ++w) {
        text += (w ? " " : "") + words[next(static_cast<uint32_t>(words.size()))];
      }
      segments.push_back({5.0 * k, text, next(2) ? std::optional<std::string>(kSystem)
                                                : std::optional<std::string>(kMe)});
    }
    writeTranscript(id, segments);
    if (i % 23 == 5) writeFile(transcript(id), "# Meeting Transcript\n\n[00:01] budget\xFF\n");
  }
  writeIndex(entries);
  ::sleep(2);  // left alone long enough for the index to answer for them

  auto search = [&](const std::string& jobs, const std::vector<std::string>& query) {
    std::vector<std::string> args = {"search"};
    args.insert(args.end(), query.begin(), query.end());
    ProcessResult r = testing::runCLI(args, home_.path(), {{"COLLOQUO_SEARCH_JOBS", jobs}});
    return std::to_string(r.status) + "\n" + r.out + "\n" + r.err;
  };
  const std::vector<std::vector<std::string>> kQueries = {
      {"budget"}, {"budget", "--json"}, {"design meeting", "--exact"}, {"meeting the"}};
  std::vector<std::string> serial;
  for (const auto& query : kQueries) serial.push_back(search("1", query));
  EXPECT_NE(serial[0].find("(sounds like)"), std::string::npos);
  EXPECT_NE(serial[0].find("Skipping transcript"), std::string::npos);
  for (const std::string jobs : {"8", "3", "1"}) {
    // Once made anew by this many threads, then through the index.
    for (const auto& entry : fs::directory_iterator(data())) {
      if (entry.path().filename().string().rfind("search-index", 0) == 0) fs::remove(entry);
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t q = 0; q < kQueries.size(); ++q) {
        EXPECT_EQ(search(jobs, kQueries[q]), serial[q]) << jobs << " threads, pass " << pass
                                                         << ", query " << kQueries[q][0];
      }
    }
  }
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
  EXPECT_EQ(r.out, "c.m4a  (c)\n  [00:01]  **word**\n");
  EXPECT_EQ(r.err,
            "2 recordings have no transcript yet and were not searched. Run transcript on them "
            "first (list --json shows them with \"cachedTranscript\": null).\n");

  writeTranscript("b", {{1, "word", std::nullopt}});
  r = run({"search", "word"});
  EXPECT_EQ(r.err, "1 recording has no transcript yet and was not searched. Run transcript a "
                   "first.\n");
}

// Errors end with status 2 and their one line, as grep's do; help is 0.
TEST_F(AppSearchCommand, ErrorsEndWithStatusTwo) {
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
      {{"search", "x", "--context", "101"}, "--context must be an integer between 0 and 100."},
      {{"search", "x", "--context", "-1"}, "--context must be an integer between 0 and 100."},
  };
  for (const auto& c : kCases) {
    ProcessResult r = run(c.words);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "colloquo-cli: " + c.message + "\n");
  }
  // A recordings index that cannot be read is an error too.
  writeIndex(Json::array({recording("a", "2026-01-01T10:00:00Z")}));
  ::chmod((data() + "/recordings.json").c_str(), 0);
  if (::geteuid() != 0) {
    ProcessResult r = run({"search", "x"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(run({"search", "--help"}).status, 0);
}

// The index beside the cache never answers for text that changed or went:
// a transcript rewritten (even to the same size) or removed behind its back
// is seen by the next search.
TEST_F(AppSearchCommand, IndexSeesTranscriptsRewrittenAndRemoved) {
  writeIndex(Json::array({recording("a", "2026-01-01T10:00:00Z"),
                          recording("b", "2026-01-02T10:00:00Z")}));
  writeTranscript("a", {{1, "apple pie", std::nullopt}});
  writeTranscript("b", {{1, "apple tart", std::nullopt}});
  EXPECT_EQ(run({"search", "apple"}).out,
            "b.m4a  (b)\n  [00:01]  **apple** tart\na.m4a  (a)\n  [00:01]  **apple** pie\n");
  for (const std::string file : {"/search-index.sqlite", "/search-index.sqlite.pack"}) {
    struct stat info;
    ASSERT_EQ(::stat((data() + file).c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }

  // Once the transcripts were left alone for a while, the next search uses
  // the index's entries; a rewrite is still seen.
  ::sleep(2);
  EXPECT_EQ(run({"search", "apple"}).status, 0);
  writeTranscript("a", {{1, "grape pie", std::nullopt}});  // the same size
  fs::remove(transcript("b"));
  ProcessResult r = run({"search", "apple"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(run({"search", "grape"}).out, "a.m4a  (a)\n  [00:01]  **grape** pie\n");
}

// Text removed from the transcripts leaves the index's files too: the
// record of a transcript removed or edited by hand is erased from the pack,
// and its words from the store of words, by the next search; so is
// everything once the whole folder is gone. Searches stay right meanwhile.
TEST_F(AppSearchCommand, RemovedAndEditedTextIsErasedFromTheIndex) {
  writeIndex(Json::array({recording("a", "2026-01-01T10:00:00Z"),
                          recording("b", "2026-01-02T10:00:00Z"),
                          recording("c", "2026-01-03T10:00:00Z")}));
  writeTranscript("a", {{1, "apple zanzibarian pie", std::nullopt}});
  writeTranscript("b", {{1, "apple quixotical tart", std::nullopt}});
  writeTranscript("c", {{1, "apple brambleberryish crumble", std::nullopt}});
  // Every file of the index, its journal and a new pack included.
  auto index_bytes = [this] {
    std::string bytes;
    for (const auto& file : fs::directory_iterator(data())) {
      if (file.path().filename().string().rfind("search-index", 0) == 0) {
        bytes += testing::readFile(file.path().string());
      }
    }
    return bytes;
  };
  ASSERT_EQ(run({"search", "apple"}).status, 0);
  ::sleep(2);  // entries are used once the transcripts have been left alone
  ASSERT_EQ(run({"search", "apple"}).status, 0);
  const std::string before = index_bytes();
  for (const std::string word : {"zanzibarian", "quixotical", "brambleberryish"}) {
    ASSERT_NE(before.find(word), std::string::npos) << word << " is not in the index at first";
  }

  fs::remove(transcript("a"));
  writeTranscript("b", {{1, "apple plain tart", std::nullopt}});
  ProcessResult r = run({"search", "apple", "--exact"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "c.m4a  (c)\n  [00:01]  **apple** brambleberryish crumble\n"
            "b.m4a  (b)\n  [00:01]  **apple** plain tart\n");
  std::string after = index_bytes();
  EXPECT_EQ(after.find("zanzibarian"), std::string::npos) << "a removed transcript";
  EXPECT_EQ(after.find("quixotical"), std::string::npos) << "a transcript edited by hand";
  EXPECT_NE(after.find("brambleberryish"), std::string::npos) << "one left alone";
  ::sleep(2);
  EXPECT_EQ(run({"search", "tart"}).out, "b.m4a  (b)\n  [00:01]  apple plain **tart**\n");
  EXPECT_EQ(run({"search", "pie", "--exact"}).status, 1);

  // Even an index whose database is damaged meanwhile (made anew, it names
  // no records) leaves nothing of them behind.
  const std::string database = data() + "/search-index.sqlite";
  writeFile(database, std::string(testing::readFile(database).size(), 'x'));
  fs::remove_all(data() + "/transcripts");
  r = run({"search", "apple", "--exact"});
  EXPECT_EQ(r.status, 1) << r.err;
  after = index_bytes();
  for (const std::string word : {"brambleberryish", "crumble", "tart", "plain"}) {
    EXPECT_EQ(after.find(word), std::string::npos) << word << " once the folder is gone";
  }
}

// A search index that is not one (cut short, garbage, another version's) is
// made anew and never trusted; a folder in its place is left alone.
TEST_F(AppSearchCommand, DamagedIndexIsMadeAnew) {
  writeIndex(Json::array({recording("a", "2026-01-01T10:00:00Z")}));
  writeTranscript("a", {{1, "apple pie", std::nullopt}});
  const std::string index = data() + "/search-index.sqlite";
  const std::string pack = index + ".pack";
  const std::string expected = "a.m4a  (a)\n  [00:01]  **apple** pie\n";
  ASSERT_EQ(run({"search", "apple", "--exact"}).out, expected);
  // Entries are used once the transcript has been left alone for a while.
  ::sleep(2);
  ASSERT_EQ(run({"search", "apple", "--exact"}).out, expected);
  const std::string whole = testing::readFile(index);
  const std::string whole_pack = testing::readFile(pack);
  ASSERT_GT(whole_pack.size(), 16u);
  const struct {
    std::string name;
    std::string file;
    std::string bytes;
  } kDamages[] = {
      {"index cut short", index, whole.substr(0, whole.size() / 2)},
      {"index cut to its header", index, whole.substr(0, 100)},
      {"index garbage", index, std::string(whole.size(), 'x')},
      {"index of another version", index, [&] {
         std::string other = whole;
         other[63] = static_cast<char>(other[63] + 1);  // user_version's last byte
         return other;
       }()},
      {"pack cut short", pack, whole_pack.substr(0, whole_pack.size() - 10)},
      {"pack damaged", pack, [&] {
         std::string other = whole_pack;
         other[other.size() - 20] ^= 0x20;  // inside the folded text
         return other;
       }()},
      {"pack garbage", pack, std::string(whole_pack.size(), 'x')},
      {"filter ruling everything out", pack, [&] {
         std::string other = whole_pack;
         // The first record's filter, after the pack's and the record's headers.
         std::fill(other.begin() + 16 + 80, other.begin() + 16 + 80 + 4096, '\0');
         return other;
       }()},
  };
  for (const auto& damage : kDamages) {
    writeFile(damage.file, damage.bytes);
    ProcessResult r = run({"search", "apple", "--exact"});
    EXPECT_EQ(r.status, 0) << damage.name << ": " << r.err;
    EXPECT_EQ(r.out, expected) << damage.name;
    EXPECT_EQ(r.err, "") << damage.name;
    EXPECT_EQ(run({"search", "apple", "--exact"}).out, expected) << damage.name;
    EXPECT_EQ(run({"search", "pie", "--exact"}).out,
              "a.m4a  (a)\n  [00:01]  apple **pie**\n") << damage.name;
  }
  fs::remove(index);
  fs::create_directory(index);
  ProcessResult r = run({"search", "apple", "--exact"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "Not using the search index " + index +
                       ": it is not a regular file. Searching the transcripts themselves.\n");
}

// Hits are made from the segments the index keeps with a copy of the
// transcript: damage there (a row, the copy) is caught as the hits are
// made, the transcript itself is read instead, and the index is made anew.
TEST_F(AppSearchCommand, IndexDamagedWhereHitsAreMadeIsCaught) {
  writeIndex(Json::array({recording("a", "2026-01-01T10:00:00Z")}));
  writeTranscript("a", {{1, "apple pie", std::nullopt}});
  const std::string pack = data() + "/search-index.sqlite.pack";
  const std::string expected = "a.m4a  (a)\n  [00:01]  **apple** pie\n";
  ASSERT_EQ(run({"search", "apple", "--exact"}).out, expected);
  ::sleep(2);  // entries are used once the transcript has been left alone
  ASSERT_EQ(run({"search", "apple", "--exact"}).out, expected);
  const std::string whole = testing::readFile(pack);
  // The copy of the document comes last, right after the rows.
  const size_t copy = whole.rfind("# Meeting Transcript");
  const size_t text = whole.rfind("apple pie");
  ASSERT_NE(copy, std::string::npos);
  ASSERT_GT(text, copy);
  const struct {
    std::string name;
    size_t at;
  } kDamages[] = {
      {"the copy of the text", text + 7},  // "apple pie" would read "apple pue"
      {"a row", copy - 3},                 // the last row's checksum
  };
  for (const auto& damage : kDamages) {
    std::string damaged = whole;
    damaged[damage.at] ^= 0x1c;
    writeFile(pack, damaged);
    ProcessResult r = run({"search", "apple", "--exact"});
    EXPECT_EQ(r.status, 0) << damage.name << ": " << r.err;
    EXPECT_EQ(r.out, expected) << damage.name;
    EXPECT_EQ(r.err, "") << damage.name;
    EXPECT_NE(testing::readFile(pack), damaged) << damage.name << ": not made anew";
    ::sleep(2);  // the new entry is used again
    EXPECT_EQ(run({"search", "apple", "--exact"}).out, expected) << damage.name;
  }
}

// A name the recognizer wrote as a word that sounds like it is found after
// the literal hits and marked; a word that merely shares letters is not.
TEST_F(AppSearchCommand, FindsWhatSoundsLikeTheQueryAfterLiteralHits) {
  writeIndex(Json::array({recording("older", "2026-01-01T10:00:00Z"),
                          recording("newer", "2026-02-01T10:00:00Z")}));
  writeTranscript("older", {{5, "then moderate said the budget was fine", kSystem},
                            {9, "the garage is full", kMe}});
  writeTranscript("newer", {{3, "ask Margaret about it", kMe}});
  const std::string expected =
      "newer.m4a  (newer)\n"
      "  [00:03]  " + kMe + ": ask **Margaret** about it\n"
      "older.m4a  (older)\n"
      "  [00:05]  (sounds like)  " + kSystem + ": then **moderate** said the budget\xE2\x80\xA6\n";
  for (int pass = 0; pass < 2; ++pass) {  // from the files, then through the index
    ProcessResult r = run({"search", "margaret", "--context", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
  }
  ProcessResult json = run({"search", "margaret", "--json"});
  ASSERT_EQ(json.status, 0);
  const Json hits = Json::parse(json.out);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["soundsLike"], false);
  EXPECT_EQ(hits[1]["soundsLike"], true);
  EXPECT_EQ(hits[1]["match"], "moderate");

  ProcessResult exact = run({"search", "moderately", "--exact"});
  EXPECT_EQ(exact.status, 1);
  EXPECT_EQ(exact.out, "");
}

// What cannot be searched by sound is searched literally, and the run says
// so when the query has words without a pronunciation.
TEST_F(AppSearchCommand, QueriesWithoutSoundsAreSearchedLiterally) {
  writeIndex(Json::array({recording("rec", "2026-01-01T10:00:00Z")}));
  writeTranscript("rec", {{1, "我们讨论了预算 ?!", kSystem}});
  ProcessResult chinese = run({"search", "预算", "--context", "0"});
  EXPECT_EQ(chinese.status, 0);
  EXPECT_EQ(chinese.out, "rec.m4a  (rec)\n  [00:01]  " + kSystem + ": \xE2\x80\xA6**预算**\n");
  EXPECT_EQ(chinese.err, "Searched literally only: no pronunciation is known for \"预算\".\n");

  ProcessResult punctuation = run({"search", "?!", "--context", "0"});
  EXPECT_EQ(punctuation.status, 0);
  EXPECT_EQ(punctuation.err, "");

  std::string long_query;
  for (int i = 0; i < 1000; ++i) long_query += "budget ";
  ProcessResult long_one = run({"search", long_query});
  EXPECT_EQ(long_one.status, 1);
  EXPECT_EQ(long_one.out, "");
  EXPECT_EQ(long_one.err, "Searched literally only: sounds-like search takes queries of up to 64 "
                          "sounds, about 15 words.\n");
}

// Searching words the dictionary knows opens neither the media libraries nor
// espeak-ng, whether the index is made or used; a word only espeak-ng can
// say opens it, and a command that reads media opens the media module. The
// dynamic loader's own report (LD_DEBUG=libs) says what each run opened.
TEST_F(AppSearchCommand, KnownWordsLoadNeitherMediaLibrariesNorTheSpeechSynthesizer) {
  writeIndex(Json::array({recording("rec", "2026-01-01T10:00:00Z")}));
  writeTranscript("rec", {{5, "the budget is fine", kSystem}, {9, "we can talk later", kMe}});
  const std::string media = testing::sineM4A(1);
  const std::vector<std::string> kNeverForKnownWords = {"colloquo-media.so", "libavcodec",
                                                        "libavformat", "libespeak-ng"};
  const struct {
    std::vector<std::string> words;
    int status;
    std::vector<std::string> opened;  // of kNeverForKnownWords
  } kCases[] = {
      {{"search", "budget"}, 0, {}},  // makes the index from the transcript
      {{"search", "budget"}, 0, {}},  // through the index
      {{"search", "talk later", "--exact"}, 0, {}},
      {{"search", "zorblaxian"}, 1, {"libespeak-ng"}},
      {{"info", media, "--json"}, 0, {"colloquo-media.so", "libavcodec", "libavformat"}},
  };
  for (const auto& c : kCases) {
    ProcessResult r = testing::runCLI(c.words, home_.path(), {{"LD_DEBUG", "libs"}});
    EXPECT_EQ(r.status, c.status) << c.words[1];
    std::vector<std::string> opened;
    for (const std::string& library : kNeverForKnownWords) {
      if (r.err.find(library) != std::string::npos) opened.push_back(library);
    }
    EXPECT_EQ(opened, c.opened) << c.words[1];
  }
}

// Where espeak-ng cannot be loaded (here a library of its name without its
// functions comes first on the loader's path), words the dictionary knows
// are still searched by sound, the others literally with the reason said;
// and the index does not keep the transcripts read meanwhile without the
// sounds of their unknown words.
TEST_F(AppSearchCommand, WithoutEspeakNgUnknownWordsAreSearchedLiterallyAndNotIndexed) {
  writeIndex(Json::array({recording("rec", "2026-01-01T10:00:00Z")}));
  writeTranscript("rec", {{5, "we met zorblaxian about the budget", kMe}});
  ::sleep(2);  // so that an entry made of it now would be trusted later
  TempDir stub;
  Dl_info math;
  ASSERT_NE(::dladdr(::dlsym(RTLD_DEFAULT, "cos"), &math), 0);
  fs::copy_file(math.dli_fname, stub / "libespeak-ng.so.1");
  const std::map<std::string, std::string> without = {{"LD_LIBRARY_PATH", stub.path()}};
  const std::string line = "rec.m4a  (rec)\n  [00:05]  ";
  const struct {
    std::string query;
    bool espeak;
    std::string out;
    std::string err;
  } kCases[] = {
      {"budget", false, line + kMe + ": we met zorblaxian about the **budget**\n", ""},
      {"zorblaxian", false, line + kMe + ": we met **zorblaxian** about the budget\n",
       "Searched literally only: no pronunciation is known for \"zorblaxian\" (espeak-ng: "
       "libespeak-ng.so.1: it has no symbol espeak_Initialize).\n"},
      {"zorblacksian", true,
       line + "(sounds like)  " + kMe + ": we met **zorblaxian** about the budget\n", ""},
  };
  for (const auto& c : kCases) {
    ProcessResult r = testing::runCLI({"search", c.query}, home_.path(),
                                      c.espeak ? std::map<std::string, std::string>() : without);
    EXPECT_EQ(r.status, 0) << c.query;
    EXPECT_EQ(r.out, c.out) << c.query;
    EXPECT_EQ(r.err, c.err) << c.query;
  }
}

// A two-track recording whose sides say different things (espeak-ng), a
// second apart from the start: the system audio a sentence with a name and a
// phrase, the microphone another. Made once per build.
std::string twoSidedTalk() {
  TempDir work;
  const std::string system = work / "system.wav";
  const std::string mic = work / "mic.wav";
  ProcessResult said = testing::runProcess(
      {"espeak-ng", "-v", "en-us", "-s", "150", "-w", system,
       "I spoke with Margaret yesterday about the quarterly budget review."});
  EXPECT_EQ(said.status, 0) << said.err;
  said = testing::runProcess({"espeak-ng", "-v", "en-us+f2", "-s", "150", "-w", mic,
                              "The new customer portal goes live in September."});
  EXPECT_EQ(said.status, 0) << said.err;
  return testing::mediaFixture(
      "spotting-two-sides.m4a",
      {"-i", system, "-i", mic, "-filter_complex",
       "[0]adelay=1000:all=1,apad=pad_dur=6[s];[1]adelay=7000:all=1,apad=pad_dur=1[m]", "-map",
       "[s]", "-map", "[m]", "-ar", "48000", "-c:a", "aac"});
}

// Listening to the audio finds a said phrase on the side that said it, with
// its time, and nothing for a phrase said nowhere.
TEST_F(AppSearchCommand, SlowAudioSpottingHearsASaidPhraseOnItsSide) {
  const std::string talk = twoSidedTalk();
  ProcessResult r = run({"search", "customer portal", "--audio", talk, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json hits = Json::parse(r.out);
  ASSERT_EQ(hits.size(), 1u) << r.out;
  EXPECT_EQ(hits[0]["audio"], Json(true));
  EXPECT_EQ(hits[0]["soundsLike"], Json(false));
  EXPECT_EQ(hits[0]["transcriptPath"], Json());
  EXPECT_EQ(hits[0]["match"], Json("customer portal"));
  EXPECT_EQ(hits[0]["speaker"], Json(kMe));
  EXPECT_EQ(hits[0]["fileName"], Json("spotting-two-sides.m4a"));
  // "The new customer portal" starts seven seconds in.
  const int64_t at = hits[0]["seconds"].get<int64_t>();
  EXPECT_GE(at, 7);
  EXPECT_LE(at, 9);

  r = run({"search", "Margaret", "--audio", talk});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(heard in the audio)  " + kSystem + ": **Margaret**"), std::string::npos)
      << r.out;

  r = run({"search", "south warehouse", "--audio", talk});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(AppSearchCommand, SlowAudioSpottingRefusesBadInputWithStatusTwo) {
  const std::string video = testing::mediaFixture(
      "spotting-video-only.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1",
                                  "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  const std::string garbage = home_ / "garbage.m4a";
  writeFile(garbage, "not a recording at all");
  const std::string tone = testing::sineM4A(1);
  const struct {
    std::vector<std::string> words;
    std::string message;  // the line's start
  } kCases[] = {
      {{"search", "x", "--audio", "nope"}, "Recording not found: nope."},
      {{"search", "budget", "--audio", video}, "This recording has no audio."},
      {{"search", "budget", "--audio", garbage}, ""},
      {{"search", "\xE4\xBD\xA0\xE5\xA5\xBD", "--audio", tone},
       "Cannot listen for the query: no pronunciation is known for \"\xE4\xBD\xA0\xE5\xA5\xBD\"."},
      {{"search", "?!", "--audio", tone}, "The query has no words to listen for."},
      {{"search", "budget", "--audio", tone, "--exact"}, "--audio listens to the recording"},
      {{"search", "budget", "--audio", tone, "--context", "2"}, "--audio listens to the recording"},
  };
  for (const auto& c : kCases) {
    ProcessResult r = run(c.words);
    EXPECT_EQ(r.status, 2) << c.words[3] << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("colloquo-cli: " + c.message, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // A recording without speech is listened to and holds nothing.
  ProcessResult r = run({"search", "budget", "--audio", tone});
  EXPECT_EQ(r.status, 1) << r.err;
}

}  // namespace
}  // namespace colloquo
