#include "library/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "library/errors.h"
#include "library/interruption.h"

namespace colloquo {
namespace {

// Signals the child gets back to their default handling.
constexpr int kDefaultSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE,
                                   SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2};

void check(const std::string& subject, int rc) {
  if (rc != 0) throw errnoError(subject, rc);
}

class SpawnFileActions {
 public:
  SpawnFileActions() { check("posix_spawn", posix_spawn_file_actions_init(&actions_)); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { check("posix_spawn", posix_spawnattr_init(&attr_)); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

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

}  // namespace

Subprocess::Subprocess(const SubprocessSpec& spec) {
  SpawnFileActions actions;
  check("posix_spawn",
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  if (spec.outputFd >= 0) {
    check("posix_spawn", posix_spawn_file_actions_adddup2(actions.get(), spec.outputFd, STDOUT_FILENO));
    check("posix_spawn", posix_spawn_file_actions_adddup2(actions.get(), spec.outputFd, STDERR_FILENO));
  }
  if (!spec.workingDirectory.empty()) {
    check("posix_spawn",
          posix_spawn_file_actions_addchdir_np(actions.get(), spec.workingDirectory.c_str()));
  }

  SpawnAttributes attributes;
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int signal_number : kDefaultSignals) sigaddset(&defaults, signal_number);
  sigemptyset(&empty);
  check("posix_spawn", posix_spawnattr_setsigdefault(attributes.get(), &defaults));
  check("posix_spawn", posix_spawnattr_setsigmask(attributes.get(), &empty));
  check("posix_spawn", posix_spawnattr_setpgroup(attributes.get(), 0));
  check("posix_spawn",
        posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETPGROUP));

  std::vector<std::string> argv = spec.argv;
  std::vector<std::string> env = spec.environment;
  std::vector<char*> argp = pointerArray(argv);
  std::vector<char*> envp = pointerArray(env);
  const std::string executable = argv.empty() ? std::string() : argv.front();
  int rc = 0;
  // Started and registered in one step: an interruption meets either no
  // child or one it knows.
  withInterruptionsHeld([&] {
    rc = ::posix_spawn(&pid_, executable.c_str(), actions.get(), attributes.get(), argp.data(),
                       envp.data());
    if (rc == 0) key_ = registerForCleanupLocked(CleanupKind::kProcessGroup, "", pid_);
  });
  if (rc != 0) throw errnoError(executable, rc);
}

Subprocess::~Subprocess() {
  if (!status_) terminate(0, 0);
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
    // The unreaped child still holds the group id: only its own leftovers get this.
    ::kill(-pid_, SIGKILL);
    int wait_status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid_, &wait_status, 0);
    } while (reaped < 0 && errno == EINTR);
    finish(reaped == pid_ ? wait_status : -1);
  });
  return status_;
}

int Subprocess::terminate(double grace_seconds, double poll_seconds) {
  if (poll()) return *status_;
  // An interruption's clean-up could end the same group meanwhile; holding it
  // off keeps the reaping in one hand.
  withInterruptionsHeld([&] { finish(endProcessGroup(pid_, grace_seconds, poll_seconds)); });
  return *status_;
}

void Subprocess::finish(int wait_status) {
  status_ = statusCode(wait_status);
  unregisterForCleanupLocked(key_);
}

}  // namespace colloquo
