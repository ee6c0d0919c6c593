// Test helpers for the transcription tests: environment overrides that are
// undone at the end of a test, and stand-in executables written on the fly.
#ifndef COLLOQUO_TESTUTIL_SCOPED_ENV_H_
#define COLLOQUO_TESTUTIL_SCOPED_ENV_H_

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "testutil/test_util.h"

namespace colloquo::testing {

// Sets or unsets environment variables; restores the old values when it goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes `content` to `path` with mode 0755.
inline void writeExecutable(const std::string& path, const std::string& content) {
  writeFile(path, content);
  ::chmod(path.c_str(), 0755);
}

}  // namespace colloquo::testing

#endif  // COLLOQUO_TESTUTIL_SCOPED_ENV_H_
