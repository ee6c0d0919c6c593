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

// A recording the recognizer has to work through: pink noise that swells
// and fades three times a second, as speech does. A steady tone is passed
// over as no speech within a second or so, too soon to be interrupted.
std::string longSpeechLikeNoise(int seconds) {
  return mediaFixture("noise-long-" + std::to_string(seconds) + ".m4a",
                      {"-f", "lavfi", "-i",
                       "anoisesrc=d=" + std::to_string(seconds) +
                           ":c=pink:r=16000:a=0.3,tremolo=f=3:d=0.9",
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
    // A process group of its own, as a shell starts a job: the kernel drops
    // Ctrl-Z's SIGTSTP in a group with no parent in the session outside it,
    // which the test runner's own group may be.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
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
    running_ = pid;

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
    running_ = -1;
    return waitFor(pid);
  }

  std::string exportsFolder() const { return home_ / "Library/Application Support/Colloquo/exports"; }

  // True once the run being interrupted has written into an export in
  // `folder`: a file there without a name (O_TMPFILE shows in /proc as
  // "<folder>/#<inode> (deleted)"), or a hidden one.
  bool exportingInto(const std::string& folder) const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      if (entry.path().filename().string()[0] == '.' && entry.file_size(ignored) > 0) return true;
    }
    if (running_ < 0) return false;
    const std::string fds = "/proc/" + std::to_string(running_) + "/fd";
    for (const auto& entry : fs::directory_iterator(fds, ignored)) {
      const std::string target = fs::read_symlink(entry.path(), ignored).string();
      struct stat info;
      if (target.rfind(folder + "/#", 0) == 0 && ::stat(entry.path().c_str(), &info) == 0 &&
          info.st_size > 0)
        return true;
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
  pid_t running_ = -1;  // the run being interrupted
};

TEST_F(SlowInterruptionTest, ExportLeavesNoPartialFile) {
  const std::string recording = longSine(1800);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    int status = interrupt({"export-audio", recording},
                           [&] { return exportingInto(exportsFolder()); }, signal_number);
    EXPECT_EQ(status, 128 + signal_number);
    expectNothingLeft();
  }
  // The same export to a named file leaves nothing beside it either.
  const std::string out = home_ / "out/voice.m4a";
  fs::create_directories(home_ / "out");
  int status = interrupt({"export-audio", recording, "--out", out},
                         [&] { return exportingInto(home_ / "out"); }, SIGTERM);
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
  const std::string recording = longSpeechLikeNoise(300);
  int status = interrupt({"transcript", recording, "--engine", "apple", "--lang", "en-US"},
                         [&] { return workFolderAged(); }, SIGTERM);
  EXPECT_EQ(status, 128 + SIGTERM);
  expectNothingLeft();
}

// SIGKILL leaves no chance to clean up: an export leaves nothing by name
// (its file has none until it is put in place), and what a killed
// transcription left in $TMPDIR goes at the next run, whatever its command.
TEST_F(SlowInterruptionTest, LeftoversOfAKilledRunGoAtTheNextRun) {
  EXPECT_EQ(interrupt({"export-audio", longSine(1800)},
                      [&] { return exportingInto(exportsFolder()); }, SIGKILL),
            128 + SIGKILL);
  EXPECT_TRUE(everything(exportsFolder()).empty())
      << ::testing::PrintToString(everything(exportsFolder()));
  EXPECT_EQ(interrupt({"transcript", longSpeechLikeNoise(300), "--engine", "apple", "--lang",
                       "en-US"},
                      [&] { return workFolderAged(); }, SIGKILL),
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

// An export killed outright in a folder named with --out leaves nothing
// there; the record that names the folder in the data folder goes with the
// next run, whatever its command, and a user's look-alike file stays.
TEST_F(SlowInterruptionTest, KilledExportIntoANamedFolderLeavesNothingAfterTheNextRun) {
  fs::create_directories(home_ / "out");
  const std::string data = home_ / "Library/Application Support/Colloquo";
  auto records = [&] {
    std::vector<std::string> found;
    for (const std::string& path : everything(data)) {
      if (fs::path(path).extension() == ".out") found.push_back(path);
    }
    return found;
  };
  int status = interrupt({"export-audio", longSine(1800), "--out", home_ / "out/voice.m4a"},
                         [&] { return exportingInto(home_ / "out") && records().size() == 1; },
                         SIGKILL);
  EXPECT_EQ(status, 128 + SIGKILL);
  EXPECT_TRUE(fs::is_empty(home_ / "out")) << ::testing::PrintToString(everything(home_ / "out"));
  EXPECT_EQ(records().size(), 1u);
  writeFile(home_ / "out/.notes.tmp-a1b2c3", "mine");

  testing::ProcessResult list = testing::runCLI({"list"}, home_.path(), {{"TMPDIR", home_ / "tmp"}});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(records().empty()) << ::testing::PrintToString(records());
  EXPECT_EQ(everything(home_ / "out"), std::vector<std::string>{home_ / "out/.notes.tmp-a1b2c3"});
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

// A Whisper engine installed by hand is often a wrapper (a shell or Python
// script) that runs the real engine as its child: kStubbornWhisper, both of
// which ignore SIGTERM. The fixture runs a transcript with it.
class SlowWhisperWrapperTest : public SlowInterruptionTest {
 protected:
  SlowWhisperWrapperTest() {
    const std::string engine = home_ / "bin/whisper-cli";
    writeFile(engine, kStubbornWhisper);
    fs::permissions(engine, fs::perms::owner_all);
    writeFile(home_ / "ggml-base.bin", "weights");
  }

  std::vector<std::string> args() { return {"transcript", longSine(30), "--engine", "whisper"}; }
  std::map<std::string, std::string> env() {
    return {{"PATH", home_ / "bin:/usr/bin:/bin"},
            {"COLLOQUO_WHISPER_MODEL", home_ / "ggml-base.bin"}};
  }

  // True once the wrapper and its child have both started.
  bool engineStarted() const { return leader() > 0 && child() > 0; }
  pid_t leader() const { return readPid(home_ / "pids/leader"); }
  pid_t child() const { return readPid(home_ / "pids/child"); }

  // Forgets the engine of an earlier run.
  void clearPids() {
    fs::remove(home_ / "pids/leader");
    fs::remove(home_ / "pids/child");
  }

  // Waits up to `seconds` for `done`.
  static bool within(int seconds, const std::function<bool()>& done) {
    for (int i = 0; i < seconds * 100; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  void expectEngineEnded(const std::string& label) {
    const pid_t wrapper = leader(), engine = child();
    EXPECT_TRUE(within(5, [&] { return !processRunning(wrapper) && !processRunning(engine); }))
        << label << ": wrapper " << wrapper << " running " << processRunning(wrapper)
        << ", its engine " << engine << " running " << processRunning(engine);
    for (pid_t pid : {wrapper, engine}) {
      if (pid > 0 && processRunning(pid)) ::kill(pid, SIGKILL);
    }
  }
};

// The state letter of `pid` in /proc ('T' when stopped), or 0.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

TEST_F(SlowWhisperWrapperTest, InterruptionEndsTheEngineAndWhatItStarted) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    clearPids();
    int status = interrupt(args(), [&] { return engineStarted(); }, signal_number, env());
    EXPECT_EQ(status, 128 + signal_number);
    expectNothingLeft();
    expectEngineEnded("signal " + std::to_string(signal_number));
  }
}

// SIGKILL gives the tool no chance to clean up: the wrapper and the engine
// it started must still not outlive it, though both ignore SIGTERM.
TEST_F(SlowWhisperWrapperTest, KilledToolTakesTheEngineAndWhatItStartedWithIt) {
  int status = interrupt(args(), [&] { return engineStarted(); }, SIGKILL, env());
  EXPECT_EQ(status, 128 + SIGKILL);
  expectEngineEnded("SIGKILL");
}

// Ctrl-Z (SIGTSTP) or SIGSTOP stops the tool; the engine's group stops with
// it and goes on when the tool is continued.
TEST_F(SlowWhisperWrapperTest, EngineStopsAndContinuesWithTheTool) {
  for (int signal_number : {SIGTSTP, SIGSTOP}) {
    clearPids();
    const pid_t pid = start(args(), env(), -1);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(within(60, [&] { return engineStarted(); }));
    const pid_t wrapper = leader(), engine = child();
    auto stopped = [&](pid_t p) { return processState(p) == 'T'; };

    ::kill(pid, signal_number);
    EXPECT_TRUE(within(5, [&] { return stopped(pid) && stopped(wrapper) && stopped(engine); }))
        << "signal " << signal_number << ": states " << processState(pid)
        << processState(wrapper) << processState(engine);
    ::kill(pid, SIGCONT);
    EXPECT_TRUE(within(5, [&] { return !stopped(pid) && !stopped(wrapper) && !stopped(engine); }))
        << "signal " << signal_number << ": states " << processState(pid)
        << processState(wrapper) << processState(engine);

    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitFor(pid), 128 + SIGTERM);
    expectNothingLeft();
    expectEngineEnded("signal " + std::to_string(signal_number));
  }
}

}  // namespace
}  // namespace colloquo
