// Updates of the files this tool shares with the recorder when the lock
// cannot be had: held by another run, or not kept by the file system.
#include "library/shared_file.h"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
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

}  // namespace
}  // namespace colloquo
