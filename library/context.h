// Process-wide values and the real backends, computed once at start-up by
// app/ and handed down to every command.
#ifndef COLLOQUO_LIBRARY_CONTEXT_H_
#define COLLOQUO_LIBRARY_CONTEXT_H_

#include <string>

namespace colloquo {

class PreferenceStore;
class MediaFramework;
class SpeechService;

struct Context {
  std::string homeDirectory;   // no trailing "/"
  std::string dataDirectory;   // home + "/Library/Application Support/Colloquo"
  std::string indexFileURL;    // dataDirectory + "/recordings.json"
  std::string currentDirectory;
  PreferenceStore* recorderDefaults = nullptr;
  MediaFramework* media = nullptr;
  SpeechService* speech = nullptr;
};

// Fills the path values from `home` (dataDirectory, indexFileURL) and the
// current directory. Backends are left for the caller to set.
Context makeContext(const std::string& home);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_CONTEXT_H_
