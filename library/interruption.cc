#include "library/interruption.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "library/file_handles.h"

namespace colloquo {
namespace {

constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};
// How long an interrupted engine has to end on SIGTERM before SIGKILL.
constexpr double kInterruptGraceSeconds = 5.0;
constexpr double kInterruptPollSeconds = 0.05;

struct Entry {
  pid_t group = 0;                  // a process group to end, or
  pid_t guard = 0;                  //   with the guard that holds it,
  std::function<void()> remove;     // something on disk to remove
};

struct Registry {
  std::mutex mutex;
  std::map<uint64_t, Entry> entries;
  uint64_t next_key = 1;
  bool progress_shown = false;
};

// Never destroyed: the signal thread may use it while the process exits.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

bool leaderEnded(pid_t leader) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  // ECHILD: not a child of ours any more, nothing left to wait for.
  return rc < 0 || info.si_pid == leader;
}

int reap(pid_t leader) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(leader, &status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == leader ? status : -1;
}

// Ends every group in `leaders` together, so a clean-up waits one grace
// period however many engines run. The groups' guards go before the leaders
// are reaped: a guard signals the group by its id, which is the leader's
// only until the leader is reaped.
std::vector<int> endGroups(const std::vector<pid_t>& leaders, const std::vector<pid_t>& guards,
                           double grace_seconds, double poll_seconds) {
  for (pid_t leader : leaders) {
    ::kill(-leader, SIGTERM);
    ::kill(-leader, SIGCONT);  // a stopped engine takes the SIGTERM only once continued
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_seconds);
  for (;;) {
    bool all_ended = true;
    for (pid_t leader : leaders) all_ended = all_ended && leaderEnded(leader);
    if (all_ended || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::duration<double>(poll_seconds));
  }
  // The unreaped leader keeps its group id taken, so these reach only the
  // processes the engine started.
  std::vector<int> statuses;
  for (pid_t leader : leaders) ::kill(-leader, SIGKILL);
  for (pid_t guard : guards) {
    ::kill(guard, SIGKILL);
    reap(guard);
  }
  for (pid_t leader : leaders) statuses.push_back(reap(leader));
  return statuses;
}

void cleanUpLocked(Registry& r) {
  if (r.progress_shown) writeToStandardError("\r\033[K");
  r.progress_shown = false;
  std::vector<pid_t> leaders, guards;
  for (const auto& [key, entry] : r.entries) {
    if (entry.group == 0) continue;
    leaders.push_back(entry.group);
    if (entry.guard > 0) guards.push_back(entry.guard);
  }
  // Engines go first: they may be writing into the folders.
  if (!leaders.empty()) endGroups(leaders, guards, kInterruptGraceSeconds, kInterruptPollSeconds);
  for (const auto& [key, entry] : r.entries) {
    if (entry.remove) entry.remove();
  }
  r.entries.clear();
}

[[noreturn]] void waitForInterruption(sigset_t set) {
  int signal_number = 0;
  while (::sigwait(&set, &signal_number) != 0) {
  }
  Registry& r = registry();
  r.mutex.lock();  // held until _exit: nothing new is made or committed now
  cleanUpLocked(r);
  ::_exit(128 + signal_number);
}

}  // namespace

void installInterruptionHandler() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kInterruptions) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      continue;
    sigaddset(&set, signal_number);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(waitForInterruption, set).detach();
}

void withInterruptionsHeld(const std::function<void()>& action) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  action();
}

uint64_t registerForCleanupLocked(CleanupKind, const std::string&, pid_t group, pid_t guard) {
  Registry& r = registry();
  uint64_t key = r.next_key++;
  r.entries[key] = Entry{group, guard, nullptr};
  return key;
}

uint64_t registerRemovalLocked(std::function<void()> remove) {
  Registry& r = registry();
  uint64_t key = r.next_key++;
  r.entries[key] = Entry{0, 0, std::move(remove)};
  return key;
}

void unregisterForCleanupLocked(uint64_t key) { registry().entries.erase(key); }

void setProgressLineShownLocked(bool shown) { registry().progress_shown = shown; }

int endProcessGroup(pid_t leader, pid_t guard, double grace_seconds, double poll_seconds) {
  std::vector<pid_t> guards;
  if (guard > 0) guards.push_back(guard);
  return endGroups({leader}, guards, grace_seconds, poll_seconds).front();
}

void cleanUpRegisteredForTesting() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  cleanUpLocked(r);
}

}  // namespace colloquo
