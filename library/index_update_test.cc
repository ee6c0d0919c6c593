#include "library/index_update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "library/json.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::fileMode;
using testing::readFile;
using testing::writeFile;

class LibraryIndexUpdate : public ::testing::Test {
 protected:
  LibraryIndexUpdate() : locations_(makeLocations(home_.path())) {
    fs::create_directories(locations_.dataDirectory);
  }

  void writeIndex(const std::string& text) {
    writeFile(locations_.indexFileURL, text);
    ::chmod(locations_.indexFileURL.c_str(), 0644);
  }

  // Runs recordProductInIndex and returns what it wrote to standard error.
  std::string record(const std::string& id, const std::string& key, const std::string& path) {
    Recording recording;
    recording.id = id;
    ::testing::internal::CaptureStderr();
    recordProductInIndex(locations_, recording, key, path);
    return ::testing::internal::GetCapturedStderr();
  }

  TempDir home_;
  Locations locations_;
};

TEST_F(LibraryIndexUpdate, MissingIndexIsLeftAlone) {
  EXPECT_EQ(record("A", "transcriptPath", "/t/A.md"), "");
  EXPECT_FALSE(fs::exists(locations_.indexFileURL));
}

TEST_F(LibraryIndexUpdate, WritesTheKeyIntoTheFirstMatchingEntryOnly) {
  writeIndex(R"([{"id":"a","filePath":"\/x\/a.mov","durationSeconds":12.0,"size":12,"big":9007199254740993},)"
             R"({"id":"B","filePath":"/x/b.mov","transcriptPath":"/old.md","createdAt":1.5},)"
             R"({"id":"B","filePath":"/x/b2.mov"},{"id":"b","filePath":"/x/b3.mov"}])");
  EXPECT_EQ(record("B", "transcriptPath", "/t/B.md"), "");
  EXPECT_EQ(readFile(locations_.indexFileURL),
            "[\n"
            "  {\n"
            "    \"big\": 9007199254740993,\n"
            "    \"durationSeconds\": 12.0,\n"
            "    \"filePath\": \"/x/a.mov\",\n"
            "    \"id\": \"a\",\n"
            "    \"size\": 12\n"
            "  },\n"
            "  {\n"
            "    \"createdAt\": 1.5,\n"
            "    \"filePath\": \"/x/b.mov\",\n"
            "    \"id\": \"B\",\n"
            "    \"transcriptPath\": \"/t/B.md\"\n"
            "  },\n"
            "  {\n"
            "    \"filePath\": \"/x/b2.mov\",\n"
            "    \"id\": \"B\"\n"
            "  },\n"
            "  {\n"
            "    \"filePath\": \"/x/b3.mov\",\n"
            "    \"id\": \"b\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(fileMode(locations_.indexFileURL), 0600);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(locations_.dataDirectory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".recordings.json.lock", "recordings.json"}))
      << "no temporary file left";

  updateIndexEntry(locations_, "a", "audioExportPath", "/e/a-mixed.m4a");
  EXPECT_EQ(parseJSON(readFile(locations_.indexFileURL), "index")[0]["audioExportPath"], "/e/a-mixed.m4a");
}

TEST_F(LibraryIndexUpdate, SilentCasesChangeNothing) {
  const char* indexes[] = {
      R"({"id": "A", "filePath": "/x"})",              // an object, not an array
      R"([{"id": "A"}, 3])",                           // a non-object element
      R"([{"id": "a", "filePath": "/x"}])",            // the id differs in case only
      R"([{"id": ["A"]}, {"name": "A"}])",             // no text id equal to A
      R"([])",
  };
  for (const char* text : indexes) {
    writeIndex(text);
    EXPECT_EQ(record("A", "transcriptPath", "/t/A.md"), "") << text;
    EXPECT_EQ(readFile(locations_.indexFileURL), text) << text;
    EXPECT_EQ(fileMode(locations_.indexFileURL), 0644) << "not rewritten: " << text;
  }
}

// A cached product whose path the entry already holds is no reason to touch
// the recorder's file: same inode, same mode, and no wait for another run's
// lock (here held the whole time).
TEST_F(LibraryIndexUpdate, EntryAlreadyHoldingThePathIsNotRewritten) {
  const std::string text = R"([{"id": "A", "transcriptPath": "/t/A.md"}, {"id": "B"}])";
  writeIndex(text);
  struct stat before;
  ASSERT_EQ(::stat(locations_.indexFileURL.c_str(), &before), 0);
  const std::string lock_path = locations_.dataDirectory + "/.recordings.json.lock";
  int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // Waiting would end in the skip warning.
  EXPECT_EQ(record("A", "transcriptPath", "/t/A.md"), "");
  ::close(held);

  struct stat after;
  ASSERT_EQ(::stat(locations_.indexFileURL.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(locations_.indexFileURL), text);
}

TEST_F(LibraryIndexUpdate, InvalidJsonBecomesOneWarningLine) {
  writeIndex(R"([{"id": "A",)");
  EXPECT_EQ(record("A", "transcriptPath", "/t/A.md"),
            "Cache is usable; index update skipped: " + locations_.indexFileURL +
                ": parse error at line 1, column 13: syntax error while parsing object key - "
                "unexpected end of input; expected string literal\n");
  EXPECT_EQ(readFile(locations_.indexFileURL), R"([{"id": "A",)");
}

TEST_F(LibraryIndexUpdate, GivesUpWhenAnotherWriterChangedTheIndex) {
  writeIndex(R"([{"id": "A", "filePath": "/x"}])");
  const std::string theirs = R"([{"id": "A", "filePath": "/x", "title": "renamed by the recorder"}])";
  try {
    updateIndexEntry(locations_, "A", "transcriptPath", "/t/A.md", [&] { writeFile(locations_.indexFileURL, theirs); });
    ADD_FAILURE() << "overwrote a concurrent change";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.message(),
              "Index changed during update; cache saved but index left unchanged. Retry when the "
              "recorder is idle.");
  }
  EXPECT_EQ(readFile(locations_.indexFileURL), theirs);

  // An index removed meanwhile is a read failure, and is not brought back.
  writeIndex(R"([{"id": "A"}])");
  try {
    updateIndexEntry(locations_, "A", "k", "v", [&] { fs::remove(locations_.indexFileURL); });
    ADD_FAILURE() << "wrote after the index vanished";
  } catch (const PlatformError& error) {
    EXPECT_EQ(std::string(error.what()), locations_.indexFileURL + ": No such file or directory");
  }
  EXPECT_FALSE(fs::exists(locations_.indexFileURL)) << "a vanished index is not recreated";
}

// Twenty runs of this tool updating one index at once, with and without a
// recorder that appends an entry every millisecond meanwhile (it writes as an
// application does: a new file renamed over the old, and no lock).
TEST_F(LibraryIndexUpdate, ParallelWritersLoseNothing) {
  constexpr int kWriters = 20;
  for (bool with_recorder : {false, true}) {
    Json index = Json::array();
    for (int i = 0; i < kWriters; ++i) index.push_back({{"id", "r" + std::to_string(i)}});
    writeIndex(serializeJSON(index));

    std::atomic<bool> writers_done{false};
    std::atomic<int> recorder_entries{0};
    std::thread recorder([&] {
      if (!with_recorder) return;
      const std::string aside = locations_.dataDirectory + "/recorder-saving.json";
      while (!writers_done || recorder_entries < 20) {
        Json current = parseJSON(readFile(locations_.indexFileURL), "index");
        current.push_back({{"id", "new" + std::to_string(recorder_entries.load())}});
        writeFile(aside, serializeJSON(current));
        fs::rename(aside, locations_.indexFileURL);
        ++recorder_entries;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::atomic<int> gave_up{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        try {
          updateIndexEntry(locations_, "r" + std::to_string(i), "audioExportPath", "/e/" + std::to_string(i));
        } catch (const CLIError&) {
          ++gave_up;
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    writers_done = true;
    recorder.join();

    Json result = parseJSON(readFile(locations_.indexFileURL), "index");
    std::set<std::string> ids;
    int exported = 0;
    for (const Json& entry : result) {
      ids.insert(entry["id"].get<std::string>());
      if (entry.contains("audioExportPath")) ++exported;
    }
    for (int i = 0; i < recorder_entries; ++i)
      EXPECT_TRUE(ids.count("new" + std::to_string(i))) << "recorder entry " << i << " lost";
    for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(ids.count("r" + std::to_string(i)));
    if (!with_recorder) {
      EXPECT_EQ(exported, kWriters);
      EXPECT_EQ(gave_up, 0);
    }
  }
}

// A linked index is updated where it lives; the link stays a link.
TEST_F(LibraryIndexUpdate, SymbolicLinkIsWrittenThrough) {
  fs::create_directories(home_ / "recorder");
  writeFile(home_ / "recorder/recordings.json", R"([{"id": "A"}])");
  fs::create_symlink(home_ / "recorder/recordings.json", locations_.indexFileURL);
  updateIndexEntry(locations_, "A", "transcriptPath", "/t/A.md");
  EXPECT_TRUE(fs::is_symlink(locations_.indexFileURL));
  EXPECT_EQ(readFile(home_ / "recorder/recordings.json"),
            "[\n  {\n    \"id\": \"A\",\n    \"transcriptPath\": \"/t/A.md\"\n  }\n]");
}

TEST_F(LibraryIndexUpdate, ProtectedIndexLocationIsRefused) {
  const std::string system_file = "/usr/include/stdio.h";
  ASSERT_TRUE(fs::exists(system_file));
  fs::remove_all(locations_.dataDirectory);
  fs::create_directories(fs::path(locations_.dataDirectory).parent_path());
  fs::create_symlink("/usr/include", locations_.dataDirectory);
  locations_.indexFileURL = locations_.dataDirectory + "/stdio.h";
  EXPECT_EQ(record("A", "transcriptPath", "/t/A.md"),
            "Cache is usable; index update skipped: Refusing to write into protected system path: " +
                system_file + "\n");
}

}  // namespace
}  // namespace colloquo
