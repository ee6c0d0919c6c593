// Updates of the files this tool shares with the recorder when the lock
// cannot be had (held by another run, or not kept by the file system), and
// when the run is killed between the swaps of its write.
#include "library/shared_file.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/index_update.h"
#include "library/json.h"
#include "library/locations.h"
#include "library/preference_store.h"
#include "library/recording.h"
#include "testutil/test_util.h"

extern char** environ;

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::readFile;
using testing::writeFile;

// Count of `part` in `text`.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Runs colloquo-cli with HOME = `home` and standard error on a pseudo-terminal;
// returns the exit status and everything the terminal showed.
std::pair<int, std::string> runOnTerminal(const std::vector<std::string>& args,
                                          const std::string& home) {
  int terminal = -1, device = -1;
  if (::openpty(&terminal, &device, nullptr, nullptr, nullptr) != 0) return {-1, ""};
  std::vector<std::string> env_text = {"HOME=" + home, "TMPDIR=" + home + "/tmp"};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.rfind("HOME=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0) env_text.push_back(entry);
  }
  std::vector<std::string> argv = {COLLOQUO_CLI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp, envp;
  for (auto& s : argv) argp.push_back(s.data());
  argp.push_back(nullptr);
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, device, 2);
  posix_spawn_file_actions_addclose(&actions, terminal);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(device);
  std::string shown;
  char buffer[4096];
  for (ssize_t n; rc == 0 && (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
    shown.append(buffer, static_cast<size_t>(n));  // EIO once the run has ended
  ::close(terminal);
  int status = -1;
  if (rc == 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return {rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown};
}

// Another run holds the index lock (stopped with Ctrl-Z, say): the export
// says once that it waits, gives up after a bounded wait with the skip
// warning, and its product is still written and cached.
TEST(LibrarySharedFile, SlowHeldLockIsWaitedForThenGivenUp) {
  TempDir home;
  Locations locations = makeLocations(home.path());
  fs::create_directories(locations.dataDirectory);
  fs::create_directories(home / "tmp");
  const std::string index = serializeJSON(
      Json::array({{{"id", "A"}, {"filePath", testing::sineM4A(1.0)}}}));
  writeFile(locations.indexFileURL, index);
  const std::string lock_path = locations.dataDirectory + "/.recordings.json.lock";
  FileDescriptor held(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  auto [status, shown] = runOnTerminal({"export-audio", "A"}, home.path());
  EXPECT_EQ(status, 0) << shown;
  EXPECT_EQ(occurrences(shown, "Waiting for another colloquo-cli run to finish updating " +
                                   locations.indexFileURL + "...\r\n"),
            1u)
      << shown;
  EXPECT_EQ(occurrences(shown, "Cache is usable; index update skipped: " + lock_path +
                                   ": Another colloquo-cli run still holds this lock after 10 "
                                   "seconds\r\n"),
            1u)
      << shown;
  EXPECT_EQ(readFile(locations.indexFileURL), index);
  EXPECT_TRUE(fs::exists(locations.dataDirectory + "/exports/A-mixed.m4a"));
}

// Sets every file lock to fail for the test's lifetime.
class NoFileLocks {
 public:
  explicit NoFileLocks(int error) { failFileLocksForTesting(error); }
  ~NoFileLocks() { failFileLocksForTesting(0); }
};

// On a file system without locks (NFS without its lock service) the index and
// the preferences are still updated, guarded by the comparison before the
// rename alone, and the run says so once.
TEST(LibrarySharedFile, NoLocksFallsBackToTheComparison) {
  TempDir home;
  Locations locations = makeLocations(home.path());
  fs::create_directories(locations.dataDirectory);
  writeFile(locations.indexFileURL, R"([{"id": "A"}])");
  NoFileLocks no_locks(ENOLCK);

  Recording recording;
  recording.id = "A";
  ::testing::internal::CaptureStderr();
  recordProductInIndex(locations, recording, "transcriptPath", "/t/A.md");
  std::unique_ptr<PreferenceStore> store = newPlistPreferenceStore(home / "prefs.plist");
  store->setBool("recordMic", true);
  EXPECT_TRUE(store->synchronize());
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(said, "File locks are unavailable for " + locations.indexFileURL +
                      "; other runs are not waited for, and the file is replaced only if "
                      "unchanged.\n");
  EXPECT_EQ(parseJSON(readFile(locations.indexFileURL), "index")[0]["transcriptPath"], "/t/A.md");
  EXPECT_TRUE(newPlistPreferenceStore(home / "prefs.plist")->boolForKey("recordMic"));

  // The comparison still keeps a change made meanwhile.
  const std::string theirs = R"([{"id": "A", "title": "renamed by the recorder"}])";
  EXPECT_THROW(updateIndexEntry(locations, "A", "k", "v",
                                [&] { writeFile(locations.indexFileURL, theirs); }),
               CLIError);
  EXPECT_EQ(readFile(locations.indexFileURL), theirs);
}

// Runs `update` in a child process that is killed between the two swaps of
// its write, once `between_swaps` (given the parked file's path) has played
// what happened there. Returns the signal that ended the child.
int killedBetweenSwaps(const std::function<void()>& update,
                       const std::function<void(const std::string&)>& between_swaps) {
  const pid_t child = ::fork();
  if (child == 0) {
    setBetweenSwapsHookForTesting([&](const std::string& parked) {
      between_swaps(parked);
      ::raise(SIGKILL);
    });
    try {
      update();
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

// The hidden parked files in `folder`.
std::vector<std::string> parkedIn(const std::string& folder) {
  std::vector<std::string> parked;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".old") parked.push_back(entry.path());
  }
  return parked;
}

// Writes `bytes` to `path` as a new file, as a writer that replaces files
// whole does.
void replaceWhole(const std::string& path, const std::string& bytes) {
  writeFile(path + ".recorder-new", bytes);
  fs::rename(path + ".recorder-new", path);
}

// A run is killed between the swaps of its index update, with the recorder
// writing at the worst moments: the next run, whatever its command, brings
// back everything the recorder wrote, says so in one line, and leaves no
// parked file.
TEST(LibrarySharedFile, IndexParkedByAKilledRunIsBroughtBack) {
  const std::string before = R"([{"id":"A","path":"/r/a.mov"},{"id":"B","path":"/r/b.mov"}])";
  const std::string recorders =
      R"([{"id":"A","path":"/r/a.mov"},{"id":"B","path":"/r/b.mov"},{"id":"C","path":"/r/c.mov"}])";
  struct Case {
    const char* label;
    bool recorder_before_swap;  // the recorder added C an instant before the first swap
    bool swapped_back;          // killed just after swapping back
    bool recorder_after_kill;   // the recorder then added D to the index it found
    std::vector<std::string> ids;
    bool noted;  // A holds the transcript path
    bool told;
  } cases[] = {
      {"recorder wrote before the swap", true, false, false, {"A", "B", "C"}, false, true},
      {"nobody else wrote", false, false, false, {"A", "B"}, true, false},
      {"killed after swapping back", true, true, false, {"A", "B", "C"}, false, false},
      {"recorder wrote before and after", true, false, true, {"A", "B", "D", "C"}, true, true},
      {"recorder wrote after only", false, false, true, {"A", "B", "D"}, true, false},
  };
  for (const Case& c : cases) {
    TempDir home;
    Locations locations = makeLocations(home.path());
    fs::create_directories(locations.dataDirectory);
    fs::create_directories(home / "tmp");
    const std::string& index = locations.indexFileURL;
    writeFile(index, before);
    const int signal_number = killedBetweenSwaps(
        [&] { updateIndexEntry(locations, "A", "transcriptPath", "/t/A.md"); },
        [&](const std::string& parked) {
          if (c.recorder_before_swap) writeFile(parked, recorders);
          if (c.swapped_back) {
            ASSERT_EQ(::renameat2(AT_FDCWD, parked.c_str(), AT_FDCWD, index.c_str(),
                                  RENAME_EXCHANGE),
                      0);
          }
        });
    ASSERT_EQ(signal_number, SIGKILL) << c.label;
    const std::vector<std::string> parked = parkedIn(locations.dataDirectory);
    ASSERT_EQ(parked.size(), 1u) << c.label;
    if (c.recorder_after_kill) {
      Json found = parseJSON(readFile(index), "index");
      found.push_back({{"id", "D"}, {"path", "/r/d.mov"}});
      replaceWhole(index, found.dump());
    }

    testing::ProcessResult next =
        testing::runCLI({"list"}, home.path(), {{"TMPDIR", home / "tmp"}});
    EXPECT_EQ(next.status, 0) << c.label << ": " << next.err;
    EXPECT_EQ(next.err, c.told ? "Restored what the recorder last wrote to " + index + " from " +
                                     parked[0] + ", where a killed colloquo-cli run had left it.\n"
                               : "")
        << c.label;
    const Json now = parseJSON(readFile(index), "index");
    std::vector<std::string> ids;
    for (const Json& entry : now) ids.push_back(entry["id"]);
    EXPECT_EQ(ids, c.ids) << c.label;
    EXPECT_EQ(now[0].contains("transcriptPath"), c.noted) << c.label;
    if (c.recorder_before_swap && !c.recorder_after_kill && !c.swapped_back) {
      EXPECT_EQ(readFile(index), recorders) << c.label << ": restored whole";
    }
    EXPECT_TRUE(parkedIn(locations.dataDirectory).empty()) << c.label;
  }

  // A run that meets the parked file in its own update (the start-up found
  // another run's lock held) brings it back first, then notes its path.
  TempDir home;
  Locations locations = makeLocations(home.path());
  fs::create_directories(locations.dataDirectory);
  writeFile(locations.indexFileURL, before);
  ASSERT_EQ(killedBetweenSwaps(
                [&] { updateIndexEntry(locations, "A", "transcriptPath", "/t/A.md"); },
                [&](const std::string& parked) { writeFile(parked, recorders); }),
            SIGKILL);
  ::testing::internal::CaptureStderr();
  updateIndexEntry(locations, "B", "transcriptPath", "/t/B.md");
  EXPECT_EQ(occurrences(::testing::internal::GetCapturedStderr(), "Restored what the recorder"),
            1u);
  const Json now = parseJSON(readFile(locations.indexFileURL), "index");
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[2]["id"], "C");
  EXPECT_EQ(now[1]["transcriptPath"], "/t/B.md");
  EXPECT_TRUE(parkedIn(locations.dataDirectory).empty());
}

// The same for the recorder's preference file: restored whole while the
// killed run's file is still in place, its missing keys added once the
// recorder has written the file since.
TEST(LibrarySharedFile, PreferencesParkedByAKilledRunAreBroughtBack) {
  const auto plist = [](const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
           "</dict></plist>\n";
  };
  for (bool recorder_after_kill : {false, true}) {
    TempDir home;
    fs::create_directories(home / "tmp");
    const std::string folder = home / "Library/Preferences";
    const std::string path = folder + "/com.colloquo.recorder.plist";
    fs::create_directories(folder);
    writeFile(path, plist("<key>saveDirectory</key><string>/r/old</string>"));
    const std::string recorders = plist(
        "<key>saveDirectory</key><string>/r/new</string><key>theme</key><string>dark</string>");
    ASSERT_EQ(killedBetweenSwaps(
                  [&] {
                    std::unique_ptr<PreferenceStore> store = newPlistPreferenceStore(path);
                    store->setBool("recordMic", true);
                    store->synchronize();
                  },
                  [&](const std::string& parked) { writeFile(parked, recorders); }),
              SIGKILL);
    ASSERT_EQ(parkedIn(folder).size(), 1u);
    if (recorder_after_kill) {
      // The recorder read what the killed run had put in place and added a key.
      replaceWhole(path, plist("<key>saveDirectory</key><string>/r/old</string><key>recordMic</key>"
                               "<true/><key>remuxAudio</key><true/>"));
    }

    testing::ProcessResult next =
        testing::runCLI({"list"}, home.path(), {{"TMPDIR", home / "tmp"}});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(occurrences(next.err, "Restored what the recorder last wrote to " + path), 1u)
        << next.err;
    std::unique_ptr<PreferenceStore> now = newPlistPreferenceStore(path);
    EXPECT_EQ(now->stringForKey("theme"), "dark") << recorder_after_kill;
    EXPECT_EQ(now->stringForKey("saveDirectory"), recorder_after_kill ? "/r/old" : "/r/new");
    EXPECT_EQ(now->boolForKey("remuxAudio"), recorder_after_kill);
    EXPECT_EQ(now->boolForKey("recordMic"), recorder_after_kill);
    if (!recorder_after_kill) {
      EXPECT_EQ(readFile(path), recorders);
    }
    EXPECT_TRUE(parkedIn(folder).empty());
  }
}

// Plays the recorder between the swaps of the first update in this scope
// (not again in the writes that repair what it did). The recorder played
// here writes within milliseconds of what it waits for: the run waits half
// a second, not two, for a write that does not come.
class BetweenSwaps {
 public:
  explicit BetweenSwaps(std::function<void(const std::string& parked)> hook) {
    setSettleLimitForTesting(std::chrono::milliseconds(500));
    setBetweenSwapsHookForTesting([this, hook](const std::string& parked) {
      if (played_) return;
      played_ = true;
      hook(parked);
    });
  }
  ~BetweenSwaps() {
    setBetweenSwapsHookForTesting(nullptr);
    setSettleLimitForTesting(std::chrono::seconds(2));
  }

 private:
  bool played_ = false;
};

// The recorder writes the index an instant before a run's swap, so the run
// swaps back; meanwhile the recorder reads the run's new file, the live one
// for that instant, and writes what it made of it - between the swaps, or
// just after the swap back, over the file the swap back restored. Either
// way the run joins the recorder's changes into the live file before it
// gives up, and leaves no parked file.
TEST(LibrarySharedFile, RecorderReadingTheNewFileBetweenTheSwapsLosesNothing) {
  const std::string before = R"([{"id":"A","path":"/r/a.mov"},{"id":"B","path":"/r/b.mov"}])";
  struct Case {
    const char* label;
    const char* recorders;  // what the recorder wrote just before the swap
    bool between;           // its next write, made from the new file, lands between the swaps
    const char* result;
  } cases[] = {
      {"added an entry, then another between the swaps",
       R"([{"id":"A","path":"/r/a.mov"},{"id":"B","path":"/r/b.mov"},{"id":"C"}])", true,
       R"([{"id":"A","path":"/r/a.mov"},{"id":"B","path":"/r/b.mov"},{"id":"C"},{"id":"D"}])"},
      {"added an entry, then another after the swap back",
       R"([{"id":"A","path":"/r/a.mov"},{"id":"B","path":"/r/b.mov"},{"id":"C"}])", false,
       R"([{"id":"A","path":"/r/a.mov"},{"id":"B","path":"/r/b.mov"},{"id":"D"},{"id":"C"}])"},
      {"changed an entry, then added one between the swaps",
       R"([{"id":"A","path":"/r/a.mov"},{"id":"B","path":"/r/b2.mov"}])", true,
       R"([{"id":"A","path":"/r/a.mov"},{"id":"B","path":"/r/b2.mov"},{"id":"D"}])"},
      {"removed an entry, then added one after the swap back",
       R"([{"id":"A","path":"/r/a.mov"}])", false,
       R"([{"id":"A","path":"/r/a.mov"},{"id":"D"}])"},
  };
  for (const Case& c : cases) {
    TempDir home;
    Locations locations = makeLocations(home.path());
    fs::create_directories(locations.dataDirectory);
    const std::string& index = locations.indexFileURL;
    writeFile(index, before);
    std::thread late_write;
    {
      BetweenSwaps recorder([&](const std::string& parked) {
        replaceWhole(parked, c.recorders);
        const std::string seen = readFile(index);
        Json made = parseJSON(seen, "index");
        made.push_back({{"id", "D"}});
        if (c.between) {
          replaceWhole(index, made.dump());
        } else {
          late_write = std::thread([&index, seen, made] {
            while (readFile(index) == seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            replaceWhole(index, made.dump());
          });
        }
      });
      EXPECT_THROW(updateIndexEntry(locations, "A", "transcriptPath", "/t/A.md"), CLIError)
          << c.label;
    }
    if (late_write.joinable()) late_write.join();
    EXPECT_EQ(parseJSON(readFile(index), "index"), parseJSON(c.result, "expected")) << c.label;
    EXPECT_TRUE(parkedIn(locations.dataDirectory).empty()) << c.label;
  }
}

// The recorder reads the live file just before the run's repair write and
// saves what it made of it over that write a moment later, without the
// entry the repair brought back; the run checks the next version after each
// repair it keeps, and repairs again.
TEST(LibrarySharedFile, RecorderSavingOverARepairLosesNothing) {
  TempDir home;
  Locations locations = makeLocations(home.path());
  fs::create_directories(locations.dataDirectory);
  const std::string& index = locations.indexFileURL;
  writeFile(index, R"([{"id":"A","path":"/r/a.mov"},{"id":"B","path":"/r/b.mov"}])");
  std::thread late_writes;
  {
    BetweenSwaps recorder([&](const std::string& parked) {
      // C lands an instant before the swap; the recorder then reads the
      // run's new file, which lacks C.
      replaceWhole(parked, R"([{"id":"A","path":"/r/a.mov"},{"id":"B","path":"/r/b.mov"},)"
                           R"({"id":"C"}])");
      const std::string seen = readFile(index);
      late_writes = std::thread([&index, seen] {
        const auto wait_for_change_of = [&](const std::string& bytes) {
          while (readFile(index) == bytes)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        // After the swap back: D, made from the new file.
        wait_for_change_of(seen);
        Json made = parseJSON(seen, "index");
        made.push_back({{"id", "D"}});
        const std::string with_d = made.dump();
        replaceWhole(index, with_d);
        // The recorder read that just before the run's repair, and saves E
        // over the repair a moment later.
        wait_for_change_of(with_d);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        made.push_back({{"id", "E"}});
        replaceWhole(index, made.dump());
      });
    });
    EXPECT_THROW(updateIndexEntry(locations, "A", "transcriptPath", "/t/A.md"), CLIError);
  }
  late_writes.join();
  EXPECT_EQ(parseJSON(readFile(index), "index"),
            parseJSON(R"([{"id":"A","path":"/r/a.mov"},{"id":"B","path":"/r/b.mov"},{"id":"D"},)"
                      R"({"id":"E"},{"id":"C"}])",
                      "expected"));
  EXPECT_TRUE(parkedIn(locations.dataDirectory).empty());
}

// The same for the preference file: the recorder's changed value and the key
// it added from the run's new file both stay.
TEST(LibrarySharedFile, RecorderReadingTheNewPreferencesLosesNothing) {
  const auto plist = [](const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
           "</dict></plist>\n";
  };
  for (bool between : {true, false}) {
    TempDir home;
    const std::string path = home / "suite.plist";
    writeFile(path, plist("<key>saveDirectory</key><string>/r/old</string>"));
    std::thread late_write;
    {
      BetweenSwaps recorder([&](const std::string& parked) {
        replaceWhole(parked, plist("<key>saveDirectory</key><string>/r/new</string>"));
        // Made from the run's file: the old directory, the run's key, and a
        // key of the recorder's own.
        const std::string seen = readFile(path);
        const std::string made = plist(
            "<key>saveDirectory</key><string>/r/old</string><key>recordMic</key><true/>"
            "<key>theme</key><string>dark</string>");
        if (between) {
          replaceWhole(path, made);
        } else {
          late_write = std::thread([&path, seen, made] {
            while (readFile(path) == seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            replaceWhole(path, made);
          });
        }
      });
      std::unique_ptr<PreferenceStore> store = newPlistPreferenceStore(path);
      store->setBool("recordMic", true);
      EXPECT_FALSE(store->synchronize()) << between;
    }
    if (late_write.joinable()) late_write.join();
    std::unique_ptr<PreferenceStore> now = newPlistPreferenceStore(path);
    EXPECT_EQ(now->stringForKey("saveDirectory"), "/r/new") << between;
    EXPECT_EQ(now->stringForKey("theme"), "dark") << between;
    EXPECT_TRUE(parkedIn(home.path()).empty()) << between;
  }
}

}  // namespace
}  // namespace colloquo
