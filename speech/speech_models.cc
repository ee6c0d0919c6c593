/*
 * Looks for a complete speech model in the user's folders first and then in the system's. Each
 * existing folder goes through inspect(), which finds its acoustic model, language model and
 * dictionary with findPart() and lists what is lacking; an empty list is what makes a folder
 * usable. Nothing is loaded or cached, so every search reflects the disk at that moment.
 */
#include "speech/speech_models.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "library/errors.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;

// Files an acoustic model cannot be loaded without; a mixture-weight file
// ("sendump" or "mixture_weights") is needed besides.
constexpr const char* kAcousticFiles[] = {"mdef", "means", "variances", "transition_matrices"};

// The cast matters because std::tolower is undefined for negative values, which bytes outside
// ASCII can be.
std::string lowerCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A locale code names a folder, so it must stay one plain path component.
bool isPlainCode(const std::string& code) {
  // Neither a slash nor a dot is allowed, so "../x" cannot lead out of the models folder. An empty
  // code would name the models folder itself.
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

bool isFile(const fs::path& path) {
  // With an error code the query does not throw: a path that is absent or cannot be read simply
  // counts as no file.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool isDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Sorted because directory iteration has no specified order. A folder that cannot be opened gives
// an empty list, and an error midway ends the list there.
std::vector<fs::path> sortedEntries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The named candidate that exists, else the one entry accepted by `accept`
// when there is exactly one.
template <typename Exists, typename Accept>
fs::path findPart(const fs::path& folder, const std::vector<std::string>& names, Exists exists,
                  Accept accept) {
  // Names are tried in the order given, so an expected name wins even when other suitable files
  // lie beside it.
  for (const std::string& name : names) {
    if (exists(folder / name)) return folder / name;
  }
  std::vector<fs::path> found;
  for (const fs::path& entry : sortedEntries(folder)) {
    if (exists(entry) && accept(entry)) found.push_back(entry);
  }
  // Two or more candidates count as none, since there is no ground for choosing between them; the
  // caller then reports the part as missing.
  return found.size() == 1 ? found.front() : fs::path();
}

// The phone names must be ruled out first, because "en-us-phone.lm.bin" also ends in ".lm.bin".
bool isLanguageModelName(const std::string& name) {
  // The phone-loop model beside the word model is not a language model for
  // dictation.
  if (endsWith(name, "-phone.lm.bin") || endsWith(name, "-phone.lm")) return false;
  return endsWith(name, ".lm.bin") || endsWith(name, ".lm") || endsWith(name, ".lm.dmp") ||
         endsWith(name, ".lm.DMP");
}

// The model in `folder`, or the list of what it lacks.
struct Inspection {
  // Usable only when `missing` is empty; otherwise some of its paths may be empty strings.
  SpeechModel model;
  std::vector<std::string> missing;
};

Inspection inspect(const fs::path& folder, const std::string& code) {
  const std::string lc = lowerCased(code);
  Inspection result;
  result.model.folder = folder.string();
  // A folder with the expected name is taken even without mdef, so the loop below can report
  // "en-us/mdef" precisely. A folder with another name has to contain mdef to be recognized as an
  // acoustic model.
  fs::path acoustic = findPart(folder, {lc}, isDirectory,
                               [](const fs::path& p) { return isFile(p / "mdef"); });
  if (acoustic.empty()) {
    result.missing.push_back("acoustic model");
  } else {
    const std::string name = acoustic.filename().string();
    for (const char* file : kAcousticFiles) {
      if (!isFile(acoustic / file)) result.missing.push_back(name + "/" + file);
    }
    if (!isFile(acoustic / "sendump") && !isFile(acoustic / "mixture_weights"))
      result.missing.push_back(name + "/sendump or " + name + "/mixture_weights");
    result.model.acoustic = acoustic.string();
  }
  fs::path language =
      findPart(folder, {lc + ".lm.bin", lc + ".lm", lc + ".lm.dmp", lc + ".lm.DMP"}, isFile,
               [](const fs::path& p) { return isLanguageModelName(p.filename().string()); });
  if (language.empty()) result.missing.push_back("language model");
  result.model.language = language.string();
  fs::path dictionary = findPart(folder, {"cmudict-" + lc + ".dict", lc + ".dict", lc + ".dic"},
                                 isFile, [](const fs::path& p) {
                                   std::string name = p.filename().string();
                                   return endsWith(name, ".dict") || endsWith(name, ".dic");
                                 });
  if (dictionary.empty()) result.missing.push_back("dictionary");
  result.model.dictionary = dictionary.string();
  return result;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

}  // namespace

std::optional<SpeechModel> findSpeechModel(const std::string& data_directory,
                                           const std::string& system_root,
                                           const std::string& code) {
  if (!isPlainCode(code)) return std::nullopt;
  const fs::path user_root = fs::path(data_directory) / "models" / "speech";
  std::vector<fs::path> user_folders = {user_root / code};
  // For "en-US" both "en-US" and "en-us" are tried. A code already in lower case is listed once,
  // so an incomplete folder is not reported twice.
  if (lowerCased(code) != code) user_folders.push_back(user_root / lowerCased(code));
  for (const fs::path& folder : user_folders) {
    if (!isDirectory(folder)) continue;
    Inspection found = inspect(folder, code);
    if (found.missing.empty()) return found.model;
    // Only warns and goes on, so a half-filled user folder does not hide a complete model further
    // down the search.
    writeStderrLine("Ignoring incomplete speech model folder " + folder.string() +
                    " (missing: " + joined(found.missing) + ").");
  }
  const fs::path system_folder = fs::path(system_root) / lowerCased(code);
  if (!isDirectory(system_folder)) return std::nullopt;
  Inspection found = inspect(system_folder, code);
  // An incomplete system folder gives no model and, unlike a user folder, no warning.
  if (!found.missing.empty()) return std::nullopt;
  return found.model;
}

}  // namespace colloquo
