/*
 * Tests the interview-mode command against an in-memory store that logs reads, sets and
 * synchronize calls in order, so a case can check the sequence as well as the returned text. Saved
 * and pending values sit in separate maps, which lets a case tell a persisted switch from one that
 * was only set. The expected text comes from one helper that spells out the report's wording.
 */
#include "app/interview_mode.h"

#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "library/preference_store.h"

namespace colloquo {
namespace {

// An in-memory store. Writes stay pending until synchronize(), which can be
// told to fail; `reads` records which keys were asked for.
class FakeStore : public PreferenceStore {
 public:
  std::map<std::string, bool> saved;
  std::map<std::string, bool> pending;
  bool failSynchronize = false;
  int synchronizeCalls = 0;
  // One sequence for all three kinds of call, with entries such as "set recordMic=true", so a test
  // can compare their order relative to each other.
  std::vector<std::string> log;

  bool boolForKey(const std::string& key) override {
    log.push_back("read " + key);
    // A pending value wins over a saved one, so a set is visible to reads before synchronize(). A
    // key in neither map reads as false.
    auto p = pending.find(key);
    if (p != pending.end()) return p->second;
    auto s = saved.find(key);
    return s != saved.end() && s->second;
  }
  std::optional<std::string> stringForKey(const std::string&) override { return std::nullopt; }
  void setBool(const std::string& key, bool value) override {
    log.push_back("set " + key + "=" + (value ? "true" : "false"));
    pending[key] = value;
  }
  bool synchronize() override {
    ++synchronizeCalls;
    log.push_back("synchronize");
    // Returns before the copy, so `saved` keeps its old values and `pending` still holds the new
    // ones; the call is counted and logged either way.
    if (failSynchronize) return false;
    for (const auto& [k, v] : pending) saved[k] = v;
    pending.clear();
    return true;
  }
};

std::string report(const char* mode, bool record_mic, bool remux_audio) {
  return std::string("Interview mode: ") + mode + "\nrecordMic: " + (record_mic ? "true" : "false") +
         "\nremuxAudio: " + (remux_audio ? "true" : "false") +
         "\nChanges apply to future recordings; an active recording is not restarted.\n";
}

TEST(AppInterviewMode, ReportsTheModeFromBothKeys) {
  struct Case {
    std::optional<bool> recordMic;  // nothing: key absent
    std::optional<bool> remuxAudio;
    std::string expected;
  };
  // An absent remuxAudio reads as false, so recordMic alone is enough for ON, while two absent
  // keys give OFF.
  const Case cases[] = {
      {std::nullopt, std::nullopt, report("OFF", false, false)},
      {true, std::nullopt, report("ON", true, false)},
      {true, false, report("ON", true, false)},
      {true, true, report("OFF", true, true)},
      {false, false, report("OFF", false, false)},
      {false, true, report("OFF", false, true)},
      {std::nullopt, true, report("OFF", false, true)},
  };
  for (const Case& c : cases) {
    // No flag and --status must give the same report. A new store per round keeps counts from
    // carrying over.
    for (const std::set<std::string>& flags :
         {std::set<std::string>{}, std::set<std::string>{"--status"}}) {
      FakeStore store;
      if (c.recordMic) store.saved["recordMic"] = *c.recordMic;
      if (c.remuxAudio) store.saved["remuxAudio"] = *c.remuxAudio;
      EXPECT_EQ(interviewModeCommand(store, flags), c.expected)
          << "recordMic " << (c.recordMic ? std::to_string(*c.recordMic) : "absent")
          << ", remuxAudio " << (c.remuxAudio ? std::to_string(*c.remuxAudio) : "absent")
          << ", flags " << flags.size();
      EXPECT_EQ(store.synchronizeCalls, 0);  // a report never writes
      EXPECT_TRUE(store.pending.empty());
    }
  }
}

TEST(AppInterviewMode, SwitchWritesBothKeysThenPersistsThenReadsBack) {
  FakeStore on_store;
  // Starts from the opposite of what --on writes, so both saved values have to flip.
  on_store.saved = {{"recordMic", false}, {"remuxAudio", true}};
  EXPECT_EQ(interviewModeCommand(on_store, {"--on"}), report("ON", true, false));
  EXPECT_EQ(on_store.saved, (std::map<std::string, bool>{{"recordMic", true}, {"remuxAudio", false}}));
  EXPECT_EQ(on_store.log, (std::vector<std::string>{"set recordMic=true", "set remuxAudio=false",
                                                     "synchronize", "read recordMic",
                                                     "read remuxAudio"}));

  // Starts empty, so the saved map matches only if --off writes recordMic=false explicitly instead
  // of relying on an absent key reading as false.
  FakeStore off_store;
  EXPECT_EQ(interviewModeCommand(off_store, {"--off"}), report("OFF", false, true));
  EXPECT_EQ(off_store.saved, (std::map<std::string, bool>{{"recordMic", false}, {"remuxAudio", true}}));
}

// The report shows what the store holds afterwards, not what was asked for.
class StickyStore : public FakeStore {
 public:
  // Ignores what was set: recordMic reads false and remuxAudio true, so even --on has to report
  // OFF.
  bool boolForKey(const std::string& key) override { return key == "remuxAudio"; }
};

TEST(AppInterviewMode, ReportIsReadBackFromTheStore) {
  StickyStore store;
  EXPECT_EQ(interviewModeCommand(store, {"--on"}), report("OFF", false, true));
}

TEST(AppInterviewMode, ConflictingFlagsTouchNothing) {
  const std::set<std::string> conflicts[] = {
      {"--on", "--off"}, {"--on", "--status"}, {"--off", "--status"}, {"--on", "--off", "--status"}};
  for (const auto& flags : conflicts) {
    FakeStore store;
    store.saved = {{"recordMic", true}};
    try {
      interviewModeCommand(store, flags);
      ADD_FAILURE() << flags.size() << " flags accepted";
    } catch (const CLIError& e) {
      EXPECT_EQ(e.message(), "Use only one of --status, --on, --off.");
    }
    EXPECT_TRUE(store.log.empty()) << "the store was used";
  }
}

TEST(AppInterviewMode, FailedPersistFailsWithoutReport) {
  FakeStore store;
  // With persisting refused, the error must stop the command before it reads back, so the expected
  // log ends at "synchronize".
  store.failSynchronize = true;
  try {
    interviewModeCommand(store, {"--on"});
    ADD_FAILURE() << "no error";
  } catch (const CLIError& e) {
    EXPECT_EQ(e.message(), "Could not persist Colloquo preferences.");
  }
  // Both values were handed to the store before it was asked to persist.
  EXPECT_EQ(store.log, (std::vector<std::string>{"set recordMic=true", "set remuxAudio=false",
                                                  "synchronize"}));
}

}  // namespace
}  // namespace colloquo
