// What an interruption (SIGINT, SIGTERM, SIGHUP) undoes before the tool exits
// with status 128 + the signal number: registered temporary files and folders
// are removed, registered process groups are ended and reaped, and a drawn
// progress line is cleared. Worker threads need not cooperate: one thread
// waits for the signals and does all of it.
#ifndef COLLOQUO_LIBRARY_INTERRUPTION_H_
#define COLLOQUO_LIBRARY_INTERRUPTION_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace colloquo {

// Blocks SIGINT, SIGTERM and SIGHUP (those not ignored at start, so nohup
// keeps working) and starts the thread that waits for them. Call from main
// before any other thread exists: threads inherit the blocked set.
void installInterruptionHandler();

// Runs `action` while no clean-up can start. A rename that commits a
// temporary, or a progress line being drawn, happens wholly before an
// interruption's clean-up or not at all. Once a clean-up has begun, callers
// block here until the process exits.
void withInterruptionsHeld(const std::function<void()>& action);

// Entries of the clean-up list. Register and unregister only inside
// withInterruptionsHeld, together with the creation or removal they describe,
// so the list never misses a file that exists.
// A process group led by `group`, ended first (`path` is not used). It may
// come with its guard (see Subprocess), a child that is ended and reaped
// before the group's leader, while the group's id is still taken.
enum class CleanupKind { kProcessGroup };
uint64_t registerForCleanupLocked(CleanupKind kind, const std::string& path, pid_t group,
                                  pid_t guard = 0);
// Something on disk, removed by `remove`: it runs on the clean-up thread with
// the clean-up held (so it must not call withInterruptionsHeld) and must not
// throw. Owners remove through the handles they hold, never by path.
uint64_t registerRemovalLocked(std::function<void()> remove);
void unregisterForCleanupLocked(uint64_t key);

// Whether a progress line is on the terminal; set inside withInterruptionsHeld.
void setProgressLineShownLocked(bool shown);

// Ends a process group led by `leader` (a child of this process): SIGTERM to
// the group (and SIGCONT, so that a stopped group takes it), SIGKILL after
// `grace_seconds` if the leader is still running, then SIGKILL to whatever is
// left of the group, `guard` (when not 0) killed and reaped, and the leader
// reaped. Returns the leader's wait status, or -1 when it could not be reaped.
int endProcessGroup(pid_t leader, pid_t guard, double grace_seconds, double poll_seconds);

// The clean-up an interruption runs, without exiting. For tests.
void cleanUpRegisteredForTesting();

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_INTERRUPTION_H_
