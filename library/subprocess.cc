#include "library/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "library/errors.h"
#include "library/interruption.h"

namespace colloquo {
namespace {

// Signals the child gets back to their default handling.
constexpr int kDefaultSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE,
                                   SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2};

// How often the guard looks whether this process is stopped.
constexpr int kGuardPollMilliseconds = 50;
// The guard ends only with this process, or by SIGKILL.
constexpr int kGuardIgnoredSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE, SIGTSTP,
                                        SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2, SIGALRM};

std::vector<char*> pointerArray(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

int statusCode(int wait_status) {
  if (wait_status < 0) return -1;
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return wait_status;
}

[[noreturn]] void reportAndExit(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's side of a start, between fork and exec: only calls that are
// safe in a child of a threaded process. Reports a failure as its errno on
// `report` and exits.
[[noreturn]] void execChild(const SubprocessSpec& spec, const char* executable, char* const* argv,
                            char* const* envp, pid_t parent, int report, int go_read, int go_write) {
  ::close(go_write);
  // The child dies with this process, SIGKILL included. A parent that died
  // before the request took effect has left the child to another parent.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) reportAndExit(report, errno);
  if (::getppid() != parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) reportAndExit(report, errno);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number : kDefaultSignals) ::sigaction(signal_number, &default_action, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  int null = ::open("/dev/null", O_RDONLY);
  if (null < 0) reportAndExit(report, errno);
  if (null != STDIN_FILENO) {
    if (::dup2(null, STDIN_FILENO) < 0) reportAndExit(report, errno);
    ::close(null);
  }
  if (spec.outputFd >= 0) {
    if (::dup2(spec.outputFd, STDOUT_FILENO) < 0 || ::dup2(spec.outputFd, STDERR_FILENO) < 0) {
      reportAndExit(report, errno);
    }
  }
  if (!spec.workingDirectory.empty() && ::chdir(spec.workingDirectory.c_str()) != 0) {
    reportAndExit(report, errno);
  }
  // Nothing runs before its guard exists: a tool killed in between leaves
  // no program behind. No byte (the pipe's end) means no guard.
  char go = 0;
  ssize_t n;
  do {
    n = ::read(go_read, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);
  ::execve(executable, argv, envp);
  reportAndExit(report, errno);
}

// Whether the process whose /proc/<pid>/stat is `stat_path` is stopped.
// Only calls that are safe in a child of a threaded process.
bool processStopped(const char* stat_path) {
  int fd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[256];
  ssize_t n;
  do {
    n = ::read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // "pid (name) state ...": the name (at most 16 bytes) may hold anything,
  // so the state follows the last ')'.
  for (ssize_t k = n - 1; k >= 0; --k) {
    if (text[k] == ')') return k + 2 < n && text[k + 2] == 'T';
  }
  return false;
}

void closeAllDescriptorsBut(int keep) {
  if (keep > 0 && ::syscall(SYS_close_range, 0u, static_cast<unsigned>(keep - 1), 0u) != 0) {
    for (int fd = 0; fd < keep; ++fd) ::close(fd);
  }
  if (::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    for (rlim_t fd = static_cast<rlim_t>(keep) + 1; fd < limit.rlim_cur && fd < 65536; ++fd)
      ::close(static_cast<int>(fd));
  }
}

// The guard of `group`, a child of this process that does nothing else:
// when `watch` reads the end of the pipe, this process has died, however
// that happened, and the guard kills the whole group; while this process is
// stopped, so is the group. Sits in a group of its own, out of reach of the
// terminal's signals and of signals to this process's group. Only calls that
// are safe in a child of a threaded process.
[[noreturn]] void guardGroup(pid_t group, const char* tool_stat_path, int watch) {
  ::setpgid(0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int signal_number : kGuardIgnoredSignals) ::sigaction(signal_number, &ignore, nullptr);
  closeAllDescriptorsBut(watch);
  bool stopped = false;
  for (;;) {
    struct pollfd gone = {watch, POLLIN, 0};
    if (::poll(&gone, 1, kGuardPollMilliseconds) > 0) break;
    const bool tool_stopped = processStopped(tool_stat_path);
    if (tool_stopped != stopped) {
      ::kill(-group, tool_stopped ? SIGSTOP : SIGCONT);
      stopped = tool_stopped;
    }
  }
  ::kill(-group, SIGKILL);
  ::_exit(0);
}

}  // namespace

Subprocess::Subprocess(const SubprocessSpec& spec) {
  std::vector<std::string> argv = spec.argv;
  std::vector<std::string> env = spec.environment;
  std::vector<char*> argp = pointerArray(argv);
  std::vector<char*> envp = pointerArray(env);
  const std::string executable = argv.empty() ? std::string() : argv.front();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw errnoError("pipe", errno);
  // The child waits on this until its guard is running.
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    const int pipe_error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw errnoError("pipe", pipe_error);
  }
  const pid_t parent = ::getpid();
  char parent_stat[48];
  std::snprintf(parent_stat, sizeof parent_stat, "/proc/%d/stat", static_cast<int>(parent));
  int error = 0;
  int guard_error = 0;
  // Started, guarded and registered in one step: an interruption meets
  // either no child or one it knows.
  withInterruptionsHeld([&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      execChild(spec, executable.c_str(), argp.data(), envp.data(), parent, report[1], go[0],
                go[1]);
    }
    if (pid < 0) {
      error = errno;
      return;
    }
    // The child makes its own group too; whichever comes first, the group
    // exists before anyone can signal it.
    ::setpgid(pid, pid);
    pid_ = pid;
    // The child is not reaped before this object does it, so the pid is still its own.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int watch[2];
    if (::pipe2(watch, O_CLOEXEC) != 0) {
      guard_error = errno;
    } else {
      pid_t guard = ::fork();
      if (guard == 0) guardGroup(pid, parent_stat, watch[0]);
      ::close(watch[0]);
      if (guard < 0) {
        guard_error = errno;
        ::close(watch[1]);
      } else {
        ::setpgid(guard, guard);
        guard_ = guard;
        guard_watch_ = watch[1];
      }
    }
    key_ = registerForCleanupLocked(CleanupKind::kProcessGroup, "", pid_, guard_);
    if (guard_error == 0) {
      const char byte = 1;
      while (::write(go[1], &byte, 1) < 0 && errno == EINTR) {
      }
    }
  });
  ::close(go[0]);
  ::close(go[1]);
  ::close(report[1]);
  // An unguarded engine could outlive this process: it does not run.
  if (error == 0 && guard_error != 0) ::kill(-pid_, SIGKILL);
  if (error == 0 && pid_ > 0) {
    // Nothing arrives once exec succeeded: the pipe closed with it.
    ssize_t n;
    do {
      n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof error)) error = 0;
  }
  ::close(report[0]);
  if (error == 0 && guard_error != 0) error = guard_error;
  if (error != 0) {
    if (pid_ > 0) poll();  // reaps the child that could not start
    while (pid_ > 0 && !status_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      poll();
    }
    throw errnoError(executable, error);
  }
}

Subprocess::~Subprocess() {
  if (!status_) terminate(0, 0);
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Subprocess::endGuard() {
  if (guard_ > 0) {
    ::kill(guard_, SIGKILL);
    int ignored;
    while (::waitpid(guard_, &ignored, 0) < 0 && errno == EINTR) {
    }
    guard_ = 0;
  }
  if (guard_watch_ >= 0) ::close(guard_watch_);
  guard_watch_ = -1;
}

std::optional<int> Subprocess::poll() {
  if (status_) return status_;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && info.si_pid != pid_) return std::nullopt;
  withInterruptionsHeld([&] {
    // The unreaped child still holds the group id: only its own leftovers
    // get this, and the guard, which signals by that id, goes before it.
    ::kill(-pid_, SIGKILL);
    endGuard();
    int wait_status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid_, &wait_status, 0);
    } while (reaped < 0 && errno == EINTR);
    finish(reaped == pid_ ? wait_status : -1);
  });
  return status_;
}

std::optional<int> Subprocess::waitFor(double seconds) {
  if (poll()) return status_;
  if (pidfd_ < 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return poll();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd ended = {pidfd_, POLLIN, 0};
    int rc = ::poll(&ended, 1, static_cast<int>(left.count()));
    if (rc != 0 && !(rc < 0 && errno == EINTR)) break;
  }
  return poll();
}

int Subprocess::terminate(double grace_seconds, double poll_seconds) {
  if (poll()) return *status_;
  // An interruption's clean-up could end the same group meanwhile; holding it
  // off keeps the reaping in one hand.
  withInterruptionsHeld([&] {
    const int wait_status = endProcessGroup(pid_, guard_, grace_seconds, poll_seconds);
    guard_ = 0;  // reaped with the group
    endGuard();
    finish(wait_status);
  });
  return *status_;
}

void Subprocess::finish(int wait_status) {
  status_ = statusCode(wait_status);
  unregisterForCleanupLocked(key_);
}

}  // namespace colloquo
