// The recorder's preference store: a per-application key/value store.
#ifndef COLLOQUO_LIBRARY_PREFERENCE_STORE_H_
#define COLLOQUO_LIBRARY_PREFERENCE_STORE_H_

#include <memory>
#include <optional>
#include <string>

namespace colloquo {

class PreferenceStore {
 public:
  virtual ~PreferenceStore() = default;

  // A plist boolean as itself; a number is true unless 0; a string is true when
  // it begins with y, Y, t, T or a digit 1-9. Anything else or absent: false.
  virtual bool boolForKey(const std::string& key) = 0;
  // The string value under `key`, or nothing when absent or not a string.
  virtual std::optional<std::string> stringForKey(const std::string& key) = 0;
  // Changes the value in memory; synchronize() makes it last.
  virtual void setBool(const std::string& key, bool value) = 0;
  // Writes pending changes, keeping every other key. Returns false when the
  // store could not be written (also when the file on disk is unparsable,
  // which is never overwritten).
  virtual bool synchronize() = 0;
};

// The store kept in the property list file at `plist_path` (binary or XML on
// reading, binary on writing, mode 0600, replaced atomically).
std::unique_ptr<PreferenceStore> newPlistPreferenceStore(const std::string& plist_path);

// Brings back the preference file a run killed between the swaps of its
// write left aside (SharedFileUpdate::recoverParked): whole, or - when the
// recorder has written the file since - the keys it lacks. Never fails.
void recoverParkedPreferences(const std::string& plist_path);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_PREFERENCE_STORE_H_
