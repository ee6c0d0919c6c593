/*
 * Gives the tests temporary folders, child processes with captured output, media fixtures and
 * small file helpers. Fixtures come from ffmpeg, run through the same process runner as the
 * command-line tests, and stay in a folder beside the built binary, so later calls and other test
 * processes reuse them. The pid helpers read files that child processes write and give 0 while no
 * number is there.
 */
#include "testutil/test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "library/temporary_files.h"

extern char** environ;

namespace colloquo::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                        "/colloquo-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) std::abort();
  // mkdtemp has filled in the name in place. Resolving symlinks here lets tests compare this path
  // with ones that were resolved elsewhere.
  path_ = fs::canonical(buffer.data()).string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave folders without write or search permission behind.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator enters a folder only on the next increment, so access granted here comes in
    // time for the walk to go inside. Symlinks are left out because the change would reach their
    // target, perhaps outside this folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  // The walk yields only what is inside the folder, so the folder itself needs its own turn.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

NamedTemporaries::NamedTemporaries(bool named) { nameTemporaryFilesForTesting(named); }

// Switches naming off whatever it was before, so an inner guard that ends also ends the effect of
// an outer one.
NamedTemporaries::~NamedTemporaries() { nameTemporaryFilesForTesting(false); }

namespace {

std::string drain(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt a read before the stream has ended, so that read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::string buildDir() {
  return fs::path(COLLOQUO_CLI_BINARY).parent_path().string();
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env_overrides,
                         const std::string& cwd,
                         const std::vector<std::string>& env_removals) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removals go first, so a name that is both removed and overridden ends up set.
  for (const auto& name : env_removals) env.erase(name);
  for (const auto& [k, v] : env_overrides) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into the strings of env_text, which must not grow or change until the
  // spawn is done.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the copies that dup2 makes as 1
  // and 2 lack the flag and survive.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  // The parent's write ends must be closed before draining: while one is open, the reader never
  // meets the end of the stream.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = "spawn failed";
    return result;
  }
  std::string err_text;
  // Both pipes are drained at once. Read one after the other, a child that fills the waiting pipe
  // would block and never close the first.
  std::thread err_reader([&] { err_text = drain(err_pipe[0]); });
  result.out = drain(out_pipe[0]);
  err_reader.join();
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  result.err = err_text;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult runCLI(const std::vector<std::string>& args, const std::string& home,
                     const std::map<std::string, std::string>& env, const std::string& cwd) {
  std::vector<std::string> argv = {COLLOQUO_CLI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> overrides = env;
  // Set after the copy, so the home argument wins over a HOME in the caller's map.
  overrides["HOME"] = home;
  return runProcess(argv, overrides, cwd.empty() ? home : cwd);
}

bool processRunning(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  if (!(in >> pid_text >> name >> state)) return false;
  // A zombie has already exited and only waits to be reaped, so it counts as not running.
  return state != "Z" && state != "X";
}

int readPid(const std::string& path) {
  std::ifstream in(path);
  int pid = 0;
  return in >> pid ? pid : 0;
}

std::string mediaFixture(const std::string& name, const std::vector<std::string>& ffmpeg_args) {
  std::string dir = buildDir() + "/fixtures";
  fs::create_directories(dir);
  std::string target = dir + "/" + name;
  // The name alone is the key: changed arguments need a new name, or the file made earlier comes
  // back.
  if (fs::exists(target)) return target;
  // Made aside and linked into place, so tests running in parallel never see
  // half a file.
  std::string ext = fs::path(name).extension().string();
  // The pid keeps parallel processes apart, and sharing the target's folder keeps both names on
  // one file system, as a hard link requires.
  std::string temp = dir + "/.tmp-" + std::to_string(::getpid()) + "-" + name;
  std::vector<std::string> argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"};
  argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
  // Keep the muxer chosen by the final name's extension.
  if (ext == ".mov" || ext == ".mp4" || ext == ".m4a") {
    argv.push_back("-f");
    argv.push_back(ext == ".mov" ? "mov" : (ext == ".m4a" ? "ipod" : "mp4"));
  }
  argv.push_back(temp);
  ProcessResult result = runProcess(argv);
  if (result.status != 0) {
    // This marks the test as failed but does not stop it; the caller still gets the path, which
    // may not exist.
    ADD_FAILURE() << "ffmpeg failed for fixture " << name << ": " << result.err;
    return target;
  }
  // The first one made wins: a fixture another test is already reading is
  // never replaced under it (an export refuses a source that changes).
  if (::link(temp.c_str(), target.c_str()) != 0 && errno != EEXIST) {
    ADD_FAILURE() << "cannot place fixture " << target << ": " << std::strerror(errno);
  }
  fs::remove(temp);
  return target;
}

std::string twoTrackMovie() {
  return mediaFixture("two-track.mov",
                      {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
                       "-f", "lavfi", "-i", "sine=frequency=440:duration=3",
                       "-f", "lavfi", "-i", "sine=frequency=880:duration=3",
                       "-map", "0:v", "-map", "1:a", "-map", "2:a",
                       "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
}

std::string sineM4A(double seconds) {
  // to_string writes six decimals, so 3 seconds gives sine-3.000000.m4a.
  std::string s = std::to_string(seconds);
  return mediaFixture("sine-" + s + ".m4a",
                      {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + s, "-c:a", "aac"});
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

int fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644.
  return st.st_mode & 07777;
}

int awaitPid(const std::string& path) {
  // 200 tries 25 ms apart wait about five seconds in all; a file that is missing or still empty
  // reads as 0 and is tried again.
  for (int i = 0; i < 200; ++i) {
    if (int pid = readPid(path)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return 0;
}

// The shell and its background child both ignore SIGTERM and loop forever, so stopping them takes
// a stronger signal that reaches both. Each writes its own pid to a relative path, which lands in
// the given folder.
SubprocessSpec stubbornEngine(const std::string& folder) {
  SubprocessSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "trap '' TERM; sh -c 'trap \"\" TERM; echo $$ > child.pid; "
               "while :; do sleep 0.05; done' & echo $$ > leader.pid; "
               "while :; do sleep 0.05; done"};
  spec.workingDirectory = folder;
  return spec;
}

Locations locationsAt(const std::string& home, const std::string& cwd) {
  Locations locations = makeLocations(home);
  locations.currentDirectory = cwd;
  return locations;
}

}  // namespace colloquo::testing
