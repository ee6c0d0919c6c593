// A recorder preference store held in memory, for tests of the code that
// reads the recorder's settings: strings and flags are scripted by key, and
// writes land in the same maps.
#ifndef COLLOQUO_TESTUTIL_SCRIPTED_PREFERENCES_H_
#define COLLOQUO_TESTUTIL_SCRIPTED_PREFERENCES_H_

#include <map>
#include <optional>
#include <string>

#include "library/preference_store.h"

namespace colloquo::testing {

class ScriptedPreferences : public PreferenceStore {
 public:
  std::map<std::string, std::string> strings;
  std::map<std::string, bool> flags;

  bool boolForKey(const std::string& key) override {
    auto found = flags.find(key);
    return found != flags.end() && found->second;
  }
  std::optional<std::string> stringForKey(const std::string& key) override {
    auto found = strings.find(key);
    if (found == strings.end()) return std::nullopt;
    return found->second;
  }
  void setBool(const std::string& key, bool value) override { flags[key] = value; }
  bool synchronize() override { return true; }
};

}  // namespace colloquo::testing

#endif  // COLLOQUO_TESTUTIL_SCRIPTED_PREFERENCES_H_
