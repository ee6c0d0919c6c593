// Helpers shared by the tests: temporary folders, media fixtures made with the
// ffmpeg command-line tool (cached in the build tree), and running the built
// colloquo-cli binary.
#ifndef COLLOQUO_TESTUTIL_TEST_UTIL_H_
#define COLLOQUO_TESTUTIL_TEST_UTIL_H_

#include <map>
#include <string>
#include <vector>

#include "library/locations.h"
#include "library/subprocess.h"

namespace colloquo::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Runs a program (no shell) and returns its exit status; output goes to the
// test's own streams unless captured.
struct ProcessResult {
  int status = -1;      // exit status, or 128 + signal
  std::string out;
  std::string err;
};
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env_overrides = {},
                         const std::string& cwd = "",
                         const std::vector<std::string>& env_removals = {});

// Runs `colloquo-cli args...` with HOME = home, TMPDIR kept, and the current
// directory `cwd` (home when empty).
ProcessResult runCLI(const std::vector<std::string>& args, const std::string& home,
                     const std::map<std::string, std::string>& env = {},
                     const std::string& cwd = "");

// A media file made once with `ffmpeg -y -hide_banner -loglevel error <args>
// <output>` and cached in the build tree under `name` (which carries the
// extension). Aborts the test on failure.
std::string mediaFixture(const std::string& name, const std::vector<std::string>& ffmpeg_args);

// Common fixtures.
// Two audio tracks (440 Hz and 880 Hz sines) plus testsrc video, 3 s, .mov.
std::string twoTrackMovie();
// One mono 440 Hz sine, `seconds` long, .m4a.
std::string sineM4A(double seconds);

// The locations of a run whose home is `home` and whose current directory is
// `cwd`.
Locations locationsAt(const std::string& home, const std::string& cwd);

// Whether `pid` names a running process; a zombie (ended, waiting for a
// parent that may never reap it, as init in some containers) is not running.
bool processRunning(int pid);
// The number in the file at `path` (a pid a script wrote), or 0.
int readPid(const std::string& path);

// The pid written into `path` by a process the test started; waits up to
// five seconds for it to be there, else 0.
int awaitPid(const std::string& path);

// A stand-in engine started in `folder`: it ignores SIGTERM and leaves a
// grandchild that does too; their pids go into leader.pid and child.pid.
SubprocessSpec stubbornEngine(const std::string& folder);

// Every temporary file made while it lives gets a name from the start, as on
// a file system without O_TMPFILE.
class NamedTemporaries {
 public:
  explicit NamedTemporaries(bool named);
  ~NamedTemporaries();
  NamedTemporaries(const NamedTemporaries&) = delete;
  NamedTemporaries& operator=(const NamedTemporaries&) = delete;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
int fileMode(const std::string& path);  // permission bits, -1 when missing

}  // namespace colloquo::testing

#endif  // COLLOQUO_TESTUTIL_TEST_UTIL_H_
