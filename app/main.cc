// colloquo-cli: start-up, the one command run, and the error line.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/cli.h"
#include "app/media_module.h"
#include "app/services.h"
#include "library/errors.h"
#include "library/file_handles.h"
#include "library/interruption.h"
#include "library/leftover_sweep.h"
#include "library/locations.h"
#include "library/memory_reserve.h"
#include "library/preference_store.h"
#include "speech/speech_recognizer.h"

namespace colloquo {
namespace {

// $HOME, else the password database entry of the real user.
std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    throw CLIError("Cannot determine the home directory.");
  }
  return found->pw_dir;
}

// The speech recognizer loads acoustic models; only transcript and search
// --audio need it, so the real service is made on first use rather than at
// start-up.
class LazySpeechService final : public SpeechService {
 public:
  explicit LazySpeechService(std::string data_directory)
      : data_directory_(std::move(data_directory)) {}

  std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) override {
    return service().recognizer(locale);
  }
  std::unique_ptr<SpeechRecognizer> spotter(const std::string& locale,
                                            const std::vector<std::string>& words) override {
    return service().spotter(locale, words);
  }
  SpeechAuthorizationStatus requestAuthorization() override {
    return service().requestAuthorization();
  }
  // The second pass and the user's words work on the model's files.
  std::optional<SpeechModel> modelForLocale(const std::string& locale) override {
    return service().modelForLocale(locale);
  }
  std::unique_ptr<SpeechRecognizer> recognizerForModel(const SpeechModel& model) override {
    return service().recognizerForModel(model);
  }

 private:
  // Workers ask for their recognizers from threads of their own.
  SpeechService& service() {
    std::call_once(made_, [this] { service_ = newPocketSphinxSpeechService(data_directory_); });
    return *service_;
  }

  std::string data_directory_;
  std::once_flag made_;
  std::unique_ptr<SpeechService> service_;
};

// Writes the whole result to standard output. A result that cannot be
// delivered (a full disk, a closed file) must not end in exit status 0.
void writeStandardOutput(const std::string& text) {
  if (int error = writeAll(STDOUT_FILENO, text)) throw errnoError("standard output", error);
}

int run(const std::vector<std::string>& arguments) {
  const Locations locations = makeLocations(homeDirectory());
  ::umask(077);
  const std::string home = locations.homeDirectory == "/" ? "" : locations.homeDirectory;
  const std::string preferences_path =
      home + "/Library/Preferences/" + COLLOQUO_RECORDER_SUITE + ".plist";
  removeLeftoversOfKilledRuns(locations, preferences_path);
  std::unique_ptr<PreferenceStore> recorder_defaults = newPlistPreferenceStore(preferences_path);
  std::unique_ptr<MediaFramework> media = newLazyMediaFramework();
  LazySpeechService speech(locations.dataDirectory);
  const Services services{*recorder_defaults, *media, speech};

  // The command's result is held until the command has returned, then goes
  // out in one piece.
  std::ostringstream out;
  const int status = runCommandLine(locations, services, arguments, out);
  writeStandardOutput(out.str());
  return status;
}

}  // namespace
}  // namespace colloquo

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread leaves the interruption
  // signals to the one that cleans up.
  colloquo::installInterruptionHandler();
  colloquo::installMemoryReserve();
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  try {
    return colloquo::run(arguments);
  } catch (const std::bad_alloc&) {
    // Everything the run held is given back by now: the line can be written.
    colloquo::writeStderrLine("colloquo-cli: Out of memory.");
  } catch (const std::exception& e) {
    colloquo::writeStderrLine(std::string("colloquo-cli: ") + e.what());
  } catch (...) {
    colloquo::writeStderrLine("colloquo-cli: Unexpected failure.");
  }
  return colloquo::failureStatus(arguments);
}
