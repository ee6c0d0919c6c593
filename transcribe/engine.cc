/*
 * Finds a usable speech engine by walking the engine table in order and probing the environment
 * and the file system. For each Whisper row, selectEngine looks for the program first, then for
 * weights in the row's variable and, where the row allows it, in the models folder; the first row
 * with both wins. The on-device recognizer is the result when it was asked for, or when automatic
 * selection finds no complete pair. Nothing is kept between calls: PATH and the model variables
 * are read again each time, and no program is started here.
 */
#include "transcribe/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "library/errors.h"
#include "library/locations.h"
#include "library/paths.h"

namespace colloquo {
namespace {

// "a", "a or b", "a, b, or c".
std::string listWithOr(const std::vector<std::string_view>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += words.size() == 2 ? " or " : i + 1 == words.size() ? ", or " : ", ";
    text += words[i];
  }
  return text;
}

// selectEngine takes row 0 by index as its on-device result, so a reordered table must fail to
// build rather than hand out a Whisper name without a program.
static_assert(kEngineKinds[0].family == EngineFamily::onDevice,
              "the on-device recognizer heads the engine table");

// Preferred ggml weights, largest first.
constexpr const char* kModelFileNames[] = {
    "ggml-large-v3-turbo.bin", "ggml-medium.bin", "ggml-small.bin", "ggml-base.bin",
    "ggml-tiny.bin",
};

// stat follows symbolic links, so a link to a program passes and a dangling one fails. The
// regular-file test is needed because directories usually carry the execute bit, which access
// alone would accept.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> searchFolders(const Locations& locations) {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string text(path);
    size_t begin = 0;
    // The bound includes text.size() so that an empty last entry, as after a trailing colon, still
    // takes one ordinary pass and is dropped. After the last entry begin becomes size + 1, which
    // ends the loop.
    while (begin <= text.size()) {
      size_t end = text.find(':', begin);
      if (end == std::string::npos) end = text.size();
      std::string entry = text.substr(begin, end - begin);
      if (!entry.empty()) {
        folders.push_back(entry.front() == '/' ? entry
                                               : appendPath(locations.currentDirectory, entry));
      }
      begin = end + 1;
    }
  }
  folders.push_back("/opt/homebrew/bin");
  folders.push_back(locations.homeDirectory + "/.local/bin");
  folders.push_back("/usr/local/bin");
  return folders;
}

// Entry names of `folder`, sorted by name so that the choice among several
// custom weights does not depend on the file system's order. A folder that
// cannot be listed counts as empty.
std::vector<std::string> sortedEntryNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return {};
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> modelFromVariable(const Locations& locations,
                                             std::string_view variable) {
  const char* value = std::getenv(std::string(variable).c_str());
  // An empty value names no weights (it would otherwise resolve to the
  // current directory).
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  std::string url = fileURLFromArgument(locations, value);
  if (!fileExists(url)) return std::nullopt;
  return url;
}

// Two passes: the known names in order of preference, then the first other .bin file by name. With
// aaa.bin and ggml-tiny.bin present, the first pass already returns ggml-tiny.bin.
std::optional<std::string> modelFromModelsFolder(const Locations& locations) {
  std::string folder = appendPath(locations.dataDirectory, "models");
  for (const char* name : kModelFileNames) {
    std::string candidate = appendPath(folder, name);
    if (fileExists(candidate)) return candidate;
  }
  for (const std::string& name : sortedEntryNames(folder)) {
    if (pathExtension(name) == "bin") return appendPath(folder, name);
  }
  return std::nullopt;
}

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run and must not be
// freed.
const EngineKind* findEngineKind(std::string_view name) {
  for (const EngineKind& kind : kEngineKinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

std::string engineChoiceList() {
  std::vector<std::string_view> words;
  for (const EngineChoiceWord& choice : kEngineChoices) words.push_back(choice.text);
  return listWithOr(words);
}

std::optional<std::string> findExecutable(const Locations& locations, const std::string& name) {
  for (const std::string& folder : searchFolders(locations)) {
    std::string candidate = appendPath(folder, name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

Engine selectEngine(const Locations& locations, EngineChoice choice) {
  const Engine on_device{std::string(kEngineKinds[0].name), std::nullopt, std::nullopt};
  if (choice == EngineChoice::apple) return on_device;

  std::vector<std::string_view> whisper_names;
  for (const EngineKind& kind : kEngineKinds) {
    if (kind.family != EngineFamily::whisper) continue;
    whisper_names.push_back(kind.name);
    const std::string name(kind.name);
    std::optional<std::string> executable = findExecutable(locations, name);
    if (!executable) continue;
    std::optional<std::string> model = modelFromVariable(locations, kind.modelVariable);
    if (!model && kind.searchesModelsFolder) model = modelFromModelsFolder(locations);
    if (model) return Engine{name, executable, model};

    const std::string variable(kind.modelVariable);
    // An explicit request stops at the first installed program without weights, even if a later
    // row would be complete; automatic selection goes on to the next row.
    if (choice == EngineChoice::whisper) {
      throw CLIError(name + " is installed; set " + variable +
                     " to existing local model weights. No model is downloaded automatically.");
    }
    writeStderrLine(name + " found but " + variable +
                    " is unset or missing; using Apple on-device recognition.");
  }

  // Reached with this choice only if no Whisper program was found, since an installed one has
  // returned or thrown above. The list therefore names every Whisper row.
  if (choice == EngineChoice::whisper) {
    throw CLIError("No usable " + listWithOr(whisper_names) +
                   " found. Use --engine apple; no installation is required.");
  }
  return on_device;
}

}  // namespace colloquo
