// The interview-mode command: reports and switches the recorder's interview
// mode, which is "recordMic" true together with "remuxAudio" false in the
// recorder's preference store.
#ifndef COLLOQUO_APP_INTERVIEW_MODE_H_
#define COLLOQUO_APP_INTERVIEW_MODE_H_

#include <set>
#include <string>

namespace colloquo {

class PreferenceStore;

// `flags` may hold "--status", "--on" and "--off" (others are ignored). More
// than one of them fails with CLIError("Use only one of --status, --on,
// --off.") before the store is touched. "--on"/"--off" write both keys and
// persist them; a failed persist fails with CLIError("Could not persist
// Colloquo preferences."). Otherwise returns the four-line report, read back
// from the store, ending in a line feed.
std::string interviewModeCommand(PreferenceStore& store, const std::set<std::string>& flags);

}  // namespace colloquo

#endif  // COLLOQUO_APP_INTERVIEW_MODE_H_
