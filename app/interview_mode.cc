/*
 * Turns a set of flags into an optional switch of two preference keys, followed by a text report.
 * The order matters: the flag count is checked first, then both keys are set, synchronized and
 * read back, so an error leaves no report.
 */
#include "app/interview_mode.h"

#include "library/errors.h"
#include "library/preference_store.h"

namespace colloquo {
namespace {

constexpr const char* kRecordMic = "recordMic";
constexpr const char* kRemuxAudio = "remuxAudio";

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string interviewModeCommand(PreferenceStore& store, const std::set<std::string>& flags) {
  const bool status = flags.count("--status") != 0;
  const bool on = flags.count("--on") != 0;
  const bool off = flags.count("--off") != 0;
  if (int(status) + int(on) + int(off) > 1) {
    throw CLIError("Use only one of --status, --on, --off.");
  }

  if (on || off) {
    // Past the check at most one flag is set, so `on` being false means --off here: it stores
    // recordMic=false and remuxAudio=true.
    store.setBool(kRecordMic, on);
    store.setBool(kRemuxAudio, !on);
    if (!store.synchronize()) throw CLIError("Could not persist Colloquo preferences.");
  }

  // The report reads the store back rather than echoing what was just written.
  const bool record_mic = store.boolForKey(kRecordMic);
  const bool remux_audio = store.boolForKey(kRemuxAudio);
  const bool interview = record_mic && !remux_audio;
  return std::string("Interview mode: ") + (interview ? "ON" : "OFF") +
         "\nrecordMic: " + boolText(record_mic) + "\nremuxAudio: " + boolText(remux_audio) +
         "\nChanges apply to future recordings; an active recording is not restarted.\n";
}

}  // namespace colloquo
