// Signals sent to the real binary in the middle of its work: nothing of the
// run stays on disk, no engine process outlives it, and the exit status says
// which signal ended it.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/test_util.h"

extern char** environ;

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::mediaFixture;
using testing::processRunning;
using testing::readPid;
using testing::writeFile;

// Ignores SIGTERM and starts a child that ignores it too; both report their
// pids where the test can read them.
constexpr const char kStubbornWhisper[] =
    "#!/bin/sh\n"
    "trap '' TERM\n"
    "sh -c 'trap \"\" TERM; echo $$ > \"$STANDIN_PIDS/child\"; while :; do sleep 0.05; done' &\n"
    "echo $$ > \"$STANDIN_PIDS/leader\"\n"
    "while :; do sleep 0.05; done\n";

std::string longSine(int seconds) {
  return mediaFixture("sine-long-" + std::to_string(seconds) + ".m4a",
                      {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds),
                       "-c:a", "aac"});
}

// Every path below `root`, for the failure message.
std::vector<std::string> everything(const std::string& root) {
  std::vector<std::string> paths;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    paths.push_back(it->path().string());
  }
  return paths;
}

class SlowInterruptionTest : public ::testing::Test {
 protected:
  SlowInterruptionTest() {
    fs::create_directories(home_ / "tmp");
    fs::create_directories(home_ / "bin");
    fs::create_directories(home_ / "pids");
  }

  // Starts colloquo-cli with HOME, TMPDIR and STANDIN_PIDS in the test's
  // home; standard error goes to `stderr_fd` when one is given. Returns the
  // pid, or -1.
  pid_t start(const std::vector<std::string>& args, std::map<std::string, std::string> env,
              int stderr_fd) {
    env["HOME"] = home_.path();
    env["TMPDIR"] = home_ / "tmp";
    env["STANDIN_PIDS"] = home_ / "pids";
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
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
    if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    posix_spawn_file_actions_addchdir_np(&actions, home_.path().c_str());
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  // The exit status of `pid`, or 128 + the signal that ended it.
  static int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Starts colloquo-cli, waits until `ready` holds (at most 60 s), sends
  // `signal_number` and returns the exit status. Standard error goes to
  // `stderr_fd` when one is given.
  int interrupt(const std::vector<std::string>& args, const std::function<bool()>& ready,
                int signal_number, std::map<std::string, std::string> env = {},
                int stderr_fd = -1) {
    const pid_t pid = start(args, env, stderr_fd);
    if (pid < 0) return -1;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool was_ready = false;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ADD_FAILURE() << "ended before it could be interrupted";
        return -1;
      }
      if ((was_ready = ready())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(was_ready) << "never reached the point to interrupt";
    ::kill(pid, signal_number);
    return waitFor(pid);
  }

  std::string exportsFolder() const { return home_ / "Library/Application Support/Colloquo/exports"; }

  bool hasHiddenExport() const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(exportsFolder(), ignored)) {
      if (entry.path().filename().string()[0] == '.' && entry.file_size(ignored) > 0) return true;
    }
    return false;
  }

  // True once a work folder has existed for a second: recognition is under way.
  bool workFolderAged() {
    std::error_code ignored;
    if (fs::is_empty(home_ / "tmp", ignored)) return false;
    if (!work_seen_) work_seen_ = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - *work_seen_ > std::chrono::seconds(1);
  }

  // Only the recording, the stand-in and its pid files may remain.
  void expectNothingLeft() {
    EXPECT_TRUE(fs::is_empty(home_ / "tmp")) << ::testing::PrintToString(everything(home_ / "tmp"));
    std::error_code ignored;
    if (fs::exists(exportsFolder())) {
      EXPECT_TRUE(fs::is_empty(exportsFolder()))
          << ::testing::PrintToString(everything(exportsFolder()));
    }
    EXPECT_FALSE(fs::exists(home_ / "Library/Application Support/Colloquo/transcripts"));
  }

  TempDir home_;
  std::optional<std::chrono::steady_clock::time_point> work_seen_;
};

TEST_F(SlowInterruptionTest, ExportLeavesNoPartialFile) {
  const std::string recording = longSine(1800);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    int status = interrupt({"export-audio", recording}, [&] { return hasHiddenExport(); },
                           signal_number);
    EXPECT_EQ(status, 128 + signal_number);
    expectNothingLeft();
  }
  // The same export to a named file leaves nothing beside it either.
  const std::string out = home_ / "out/voice.m4a";
  fs::create_directories(home_ / "out");
  int status = interrupt({"export-audio", recording, "--out", out},
                         [&] {
                           std::error_code ignored;
                           for (const auto& e : fs::directory_iterator(home_ / "out", ignored))
                             if (e.file_size(ignored) > 0) return true;
                           return false;
                         },
                         SIGTERM);
  EXPECT_EQ(status, 128 + SIGTERM);
  EXPECT_TRUE(fs::is_empty(home_ / "out"));
}

// On a terminal the export draws a progress line; an interruption clears it,
// so the shell prompt starts on a clean line.
TEST_F(SlowInterruptionTest, ProgressLineIsCleared) {
  int terminal = -1, device = -1;
  ASSERT_EQ(::openpty(&terminal, &device, nullptr, nullptr, nullptr), 0);
  std::string shown;
  std::mutex shown_mutex;
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(terminal, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once no one holds the device side
      std::lock_guard<std::mutex> lock(shown_mutex);
      shown.append(buffer, static_cast<size_t>(n));
    }
  });
  auto drawn = [&] {
    std::lock_guard<std::mutex> lock(shown_mutex);
    return shown.find("Exporting audio:") != std::string::npos;
  };
  int status = interrupt({"export-audio", longSine(1800)}, drawn, SIGINT, {}, device);
  ::close(device);
  reader.join();
  ::close(terminal);
  EXPECT_EQ(status, 128 + SIGINT);
  const std::string clear = "\r\033[K";
  ASSERT_GE(shown.size(), clear.size());
  EXPECT_EQ(shown.substr(shown.size() - clear.size()), clear) << ::testing::PrintToString(shown);
  expectNothingLeft();
}

TEST_F(SlowInterruptionTest, OnDeviceTranscriptLeavesNoCopyOfTheConversation) {
  const std::string recording = longSine(300);
  int status = interrupt({"transcript", recording, "--engine", "apple", "--lang", "en-US"},
                         [&] { return workFolderAged(); }, SIGTERM);
  EXPECT_EQ(status, 128 + SIGTERM);
  expectNothingLeft();
}

// SIGKILL leaves no chance to clean up: the next run, whatever its command,
// removes what the killed one left in the caches and in $TMPDIR.
TEST_F(SlowInterruptionTest, LeftoversOfAKilledRunGoAtTheNextRun) {
  EXPECT_EQ(interrupt({"export-audio", longSine(1800)}, [&] { return hasHiddenExport(); }, SIGKILL),
            128 + SIGKILL);
  EXPECT_TRUE(hasHiddenExport());
  // This run's start already sweeps the partial export away.
  EXPECT_EQ(interrupt({"transcript", longSine(300), "--engine", "apple", "--lang", "en-US"},
                      [&] { return workFolderAged() && !hasHiddenExport(); }, SIGKILL),
            128 + SIGKILL);
  EXPECT_FALSE(fs::is_empty(home_ / "tmp"));
  // Someone else's files in the same places stay.
  writeFile(home_ / "tmp/colloquo-notes.txt", "mine");
  writeFile(exportsFolder() + "/.keep", "mine");

  testing::ProcessResult list = testing::runCLI({"list"}, home_.path(), {{"TMPDIR", home_ / "tmp"}});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(everything(home_ / "tmp"), std::vector<std::string>{home_ / "tmp/colloquo-notes.txt"});
  EXPECT_EQ(everything(exportsFolder()), std::vector<std::string>{exportsFolder() + "/.keep"});
}

// Nothing sweeps a folder named with --out at start-up: the next export
// into that folder removes what a killed export left there, and nothing else.
TEST_F(SlowInterruptionTest, KilledExportIntoANamedFolderIsClearedByTheNextExportThere) {
  fs::create_directories(home_ / "out");
  auto hidden_in_out = [&] {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(home_ / "out", ignored)) {
      const std::string name = e.path().filename();
      if (name[0] == '.') names.push_back(name);
    }
    return names;
  };
  int status = interrupt({"export-audio", longSine(1800), "--out", home_ / "out/voice.m4a"},
                         [&] {
                           std::error_code ignored;
                           for (const auto& e : fs::directory_iterator(home_ / "out", ignored))
                             if (e.file_size(ignored) > 0) return true;
                           return false;
                         },
                         SIGKILL);
  EXPECT_EQ(status, 128 + SIGKILL);
  ASSERT_EQ(hidden_in_out().size(), 1u);
  writeFile(home_ / "out/.notes.tmp-a1b2c3", "mine");

  testing::ProcessResult list = testing::runCLI({"list"}, home_.path(), {{"TMPDIR", home_ / "tmp"}});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(hidden_in_out().size(), 2u) << "a start-up sweep looked into --out";

  testing::ProcessResult again = testing::runCLI(
      {"export-audio", testing::sineM4A(1.0), "--out", home_ / "out/other.m4a"}, home_.path(),
      {{"TMPDIR", home_ / "tmp"}});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(hidden_in_out(), std::vector<std::string>{".notes.tmp-a1b2c3"});
  EXPECT_TRUE(fs::exists(home_ / "out/other.m4a"));
}

// A reader of standard error that went away (`2>&1 | grep -q ...`) costs
// the warning, not the run: the export finishes, and nothing is left.
TEST_F(SlowInterruptionTest, ClosedStandardErrorDoesNotEndTheRun) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  fs::create_directories(home_ / "out");
  // An unusable worker count is warned about in the middle of the export.
  const pid_t pid = start({"export-audio", longSine(300), "--out", home_ / "out/voice.m4a"},
                          {{"COLLOQUO_EXPORT_JOBS", "many"}}, pipe_fds[1]);
  ::close(pipe_fds[1]);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(waitFor(pid), 0);
  EXPECT_EQ(everything(home_ / "out"), std::vector<std::string>{home_ / "out/voice.m4a"});
  EXPECT_TRUE(fs::is_empty(home_ / "tmp"));
}

TEST_F(SlowInterruptionTest, WhisperEngineAndWhatItStartedAreEnded) {
  const std::string recording = longSine(30);
  const std::string engine = home_ / "bin/whisper-cli";
  writeFile(engine, kStubbornWhisper);
  fs::permissions(engine, fs::perms::owner_all);
  writeFile(home_ / "ggml-base.bin", "weights");
  int status = interrupt({"transcript", recording, "--engine", "whisper"},
                         [&] {
                           return readPid(home_ / "pids/leader") > 0 &&
                                  readPid(home_ / "pids/child") > 0;
                         },
                         SIGINT,
                         {{"PATH", home_ / "bin:/usr/bin:/bin"},
                          {"COLLOQUO_WHISPER_MODEL", home_ / "ggml-base.bin"}});
  EXPECT_EQ(status, 128 + SIGINT);
  expectNothingLeft();
  pid_t leader = readPid(home_ / "pids/leader");
  pid_t child = readPid(home_ / "pids/child");
  for (int i = 0; i < 100 && (processRunning(leader) || processRunning(child)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(processRunning(leader));
  EXPECT_FALSE(processRunning(child));
}

// SIGKILL gives the tool no chance to clean up: the engine must still not
// outlive it, even one that ignores SIGTERM.
TEST_F(SlowInterruptionTest, WhisperEngineDiesWithAKilledTool) {
  const std::string engine = home_ / "bin/whisper-cli";
  writeFile(engine, "#!/bin/sh\ntrap '' TERM\necho $$ > \"$STANDIN_PIDS/leader\"\n"
                    "while :; do sleep 0.05; done\n");
  fs::permissions(engine, fs::perms::owner_all);
  writeFile(home_ / "ggml-base.bin", "weights");
  int status = interrupt({"transcript", longSine(30), "--engine", "whisper"},
                         [&] { return readPid(home_ / "pids/leader") > 0; }, SIGKILL,
                         {{"PATH", home_ / "bin:/usr/bin:/bin"},
                          {"COLLOQUO_WHISPER_MODEL", home_ / "ggml-base.bin"}});
  EXPECT_EQ(status, 128 + SIGKILL);
  pid_t leader = readPid(home_ / "pids/leader");
  for (int i = 0; i < 200 && processRunning(leader); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(processRunning(leader)) << "engine " << leader << " outlived the tool";
  if (processRunning(leader)) ::kill(leader, SIGKILL);
}

}  // namespace
}  // namespace colloquo
