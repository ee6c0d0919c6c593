// A child process started in a process group of its own, so that it and
// everything it starts can be ended together - on a time-out, a failure, an
// interruption or this process's own death alike - and always reaped.
#ifndef COLLOQUO_LIBRARY_SUBPROCESS_H_
#define COLLOQUO_LIBRARY_SUBPROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace colloquo {

struct SubprocessSpec {
  std::vector<std::string> argv;  // argv[0] is the executable's path (no PATH search)
  std::vector<std::string> environment;
  std::string workingDirectory;  // empty: this process's own
  int outputFd = -1;             // receives standard output and error; stdin is /dev/null
};

// Owns the started child. The child starts with nothing blocked and default
// signal handling, whatever this process set for itself. Until it is reaped
// it is registered with the interruption handler, which ends its group.
//
// A guard process of this process's own watches over the group while it
// runs: when this process dies, by SIGKILL too, the guard kills the whole
// group, and while this process is stopped (Ctrl-Z, SIGSTOP) the guard
// keeps the group stopped, continuing it with this process. The child
// itself also gets SIGKILL when the thread that started it ends, so start
// a child on a thread that waits for it.
class Subprocess {
 public:
  // PlatformError(argv[0], cause) when it cannot be started.
  explicit Subprocess(const SubprocessSpec& spec);
  // Ends a group still running (SIGTERM, then SIGKILL) and reaps the child.
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // The exit status (128 + signal number when a signal ended it) once the
  // child has ended, without blocking. What it left running in its group is
  // killed then.
  std::optional<int> poll();

  // As poll(), but first waits up to `seconds` for the child to end, waking
  // as soon as it does.
  std::optional<int> waitFor(double seconds);

  // SIGTERM to the group, SIGKILL when the child is still there after
  // `grace_seconds`; returns the status as poll() would.
  int terminate(double grace_seconds, double poll_seconds);

 private:
  void finish(int wait_status);
  // Kills and reaps the guard; before the child is reaped, while the group id is its own.
  void endGuard();

  pid_t pid_ = 0;
  int pidfd_ = -1;  // readable once the child has ended; -1 where the kernel has none
  pid_t guard_ = 0;
  int guard_watch_ = -1;  // the guard sees this pipe close when this process dies
  uint64_t key_ = 0;
  std::optional<int> status_;
};

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_SUBPROCESS_H_
