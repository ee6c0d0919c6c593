/*
 * Gathers recordings from the JSON index and from folder scans, and turns a command's argument
 * into one recording. discoverRecordings passes index entries and then scanned files through one
 * Discovery, whose set of canonical paths lets the first mention of a file win, so the index has
 * to be read before the folders. The result is then sorted by date and id. resolveRecording tries
 * "latest", then an existing path, then an id; the path case reads the index but scans no folder.
 */
#include "library/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/index_reader.h"
#include "library/paths.h"
#include "library/preference_store.h"
#include "library/utf8.h"

namespace colloquo {
namespace {

// Kept in lower case, because scan lowercases a name's extension before the lookup.
constexpr const char* kMediaExtensions[] = {"mp4", "mov", "m4a", "mp3", "wav", "aac", "vpk"};

bool hasMediaExtension(const std::string& extension) {
  for (const char* known : kMediaExtensions) {
    if (extension == known) return true;
  }
  return false;
}

// The text in canonically composed form, as UTF-8: byte order of UTF-8 is
// code-point order, so comparing these strings compares code points.
std::string composed(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // If ICU fails, the text itself serves as the key, so sorting still works, though by uncomposed
  // bytes.
  if (U_FAILURE(status)) return text;
  icu::UnicodeString normalized = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return text;
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

// Ids compared without regard to letter case (full case folding), and
// without regard to composed or decomposed accents.
std::string caseKey(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(text);
  // Folding comes before composing because folded text need not be in composed form. "E" plus a
  // combining acute folds to "e" plus the acute, then composes to the same key as a precomposed
  // capital.
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  icu::UnicodeString normalized = nfc->normalize(folded, status);
  if (U_FAILURE(status)) return text;
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

// Collects recordings in the order they are found, one for each path in `taken`. The date reader
// is held by reference and must outlive this object.
struct Discovery {
  const EmbeddedDateReader& embeddedDate;
  std::vector<Recording> recordings;
  std::set<std::string> taken;  // canonical paths of recording files
  CanonicalPaths canonical;

  // Appends the recording unless its file is already in the list.
  void add(const std::string& location, const Json& entry) {
    // A later mention is dropped whole: its id, date and other values are not merged into the
    // first.
    if (!taken.insert(canonical.of(location)).second) return;
    recordings.push_back(recordingFromIndexEntry(location, entry, embeddedDate));
  }

  // One folder, one level deep; hidden items never appear.
  void scan(const std::string& folder) {
    // A folder that does not exist is passed over silently; one that exists but cannot be opened
    // gets a warning.
    if (!fileExists(folder)) return;
    std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(folder.c_str()));
    if (!directory) {
      writeStderrLine("Cannot scan " + folder + ": " + std::strerror(errno));
      return;
    }
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure, and sets errno only on failure, so it
      // is cleared before each call. Names read before a failure are still used.
      errno = 0;
      struct dirent* entry = ::readdir(directory.get());
      if (entry == nullptr) {
        if (errno != 0) writeStderrLine("Cannot scan " + folder + ": " + std::strerror(errno));
        break;
      }
      if (entry->d_name[0] == '.') continue;
      names.push_back(entry->d_name);
    }
    // The directory's own order is arbitrary; name order makes the first of
    // two names for one file a stable choice.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string extension = lowercased(pathExtension(name));
      if (!hasMediaExtension(extension)) continue;
      struct stat info;
      // The zero flag follows symbolic links: a link to a regular file counts as one, and a
      // dangling link fails the call.
      bool regular = ::fstatat(::dirfd(directory.get()), name.c_str(), &info, 0) == 0 &&
                     S_ISREG(info.st_mode);
      std::string location = appendPath(folder, name);
      // A vpk may be a plain file or a directory; for the other extensions a directory is skipped.
      if (!regular && !(extension == "vpk" && isDirectory(location))) continue;
      add(location, Json::object());
    }
  }
};

std::vector<std::string> scanFolders(const Locations& locations, PreferenceStore& recorder_defaults,
                                     const std::optional<std::string>& dir) {
  // A given `dir` replaces the whole list, including the save folder, and leaves the preferences
  // unread.
  if (dir) return {fileURLFromArgument(locations, *dir)};
  std::vector<std::string> folders;
  std::optional<std::string> save = recorder_defaults.stringForKey("saveDirectory");
  if (save && !save->empty()) folders.push_back(fileURLFromArgument(locations, *save));
  folders.push_back(appendPath(locations.homeDirectory, "Desktop"));
  folders.push_back(appendPath(locations.homeDirectory, "Movies/Colloquo"));
  return folders;
}

// Being noreturn, this can end resolveRecording without a return value.
[[noreturn]] void failNotFound(const std::string& argument) {
  throw CLIError("Recording not found: " + argument +
                 ". Use list or supply an existing local file path.");
}

}  // namespace

std::vector<Recording> discoverRecordings(const Locations& locations,
                                          PreferenceStore& recorder_defaults,
                                          const std::optional<std::string>& dir,
                                          const EmbeddedDateReader& embedded_date) {
  Discovery discovery{embedded_date, {}, {}, {}};
  for (const auto& entry : readRecordingIndex(locations)) {
    auto file_path = entry.find("filePath");
    // An entry without a text path cannot be located, so it is skipped without a warning.
    if (file_path == entry.end() || !file_path->is_string()) continue;
    discovery.add(fileURLFromArgument(locations, file_path->get<std::string>()), entry);
  }

  std::set<std::string> scanned;
  for (const auto& folder : scanFolders(locations, recorder_defaults, dir)) {
    // Two spellings of one folder, such as a save folder that is also the Desktop, are scanned
    // once, so a warning about it also appears once.
    if (!scanned.insert(canonicalPath(folder)).second) continue;
    discovery.scan(folder);
  }

  // Keys are composed once per recording, not at each comparison. Sorting indices instead of
  // recordings keeps keys[i] matched to recordings[i].
  std::vector<std::string> keys;
  keys.reserve(discovery.recordings.size());
  for (const auto& recording : discovery.recordings) keys.push_back(composed(recording.id));
  std::vector<size_t> order(discovery.recordings.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability matters when date and key are both equal: those recordings stay in discovery order,
  // index entries before scanned files.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Recording& left = discovery.recordings[a];
    const Recording& right = discovery.recordings[b];
    if (left.created != right.created) return left.created > right.created;
    return keys[a] < keys[b];
  });
  std::vector<Recording> sorted;
  sorted.reserve(order.size());
  for (size_t index : order) sorted.push_back(std::move(discovery.recordings[index]));
  return sorted;
}

Recording resolveRecording(const Locations& locations, PreferenceStore& recorder_defaults,
                           const std::string& argument, const EmbeddedDateReader& embedded_date) {
  std::string location = fileURLFromArgument(locations, argument);

  // The keyword is tested before any path, so a file called "latest" in the current directory does
  // not shadow it.
  if (argument == "latest") {
    for (auto& recording :
         discoverRecordings(locations, recorder_defaults, std::nullopt, embedded_date)) {
      // The list is newest first, so the first recording whose file exists is the answer.
      if (fileExists(recording.url)) return std::move(recording);
    }
    failNotFound(argument);
  }

  if (fileExists(location)) {
    std::vector<Json> entries;
    try {
      entries = readRecordingIndex(locations);
    } catch (const std::exception&) {
      // A named file needs no index; an unreadable one just adds nothing.
    }
    const std::string wanted = canonicalPath(location);
    CanonicalPaths canonical;
    for (const auto& entry : entries) {
      auto file_path = entry.find("filePath");
      if (file_path == entry.end() || !file_path->is_string()) continue;
      // The entry supplies the recorded values, but the location remains the one the caller named,
      // even if the index spells it differently.
      if (canonical.of(fileURLFromArgument(locations, file_path->get<std::string>())) == wanted)
        return recordingFromIndexEntry(location, entry, embedded_date);
    }
    return recordingFromIndexEntry(location, Json::object(), embedded_date);
  }

  const std::string wanted = caseKey(argument);
  for (auto& recording :
       discoverRecordings(locations, recorder_defaults, std::nullopt, embedded_date)) {
    if (caseKey(recording.id) != wanted) continue;
    // The first match decides. If its file is gone the search stops with an error and does not go
    // on to another recording with the same id.
    if (!fileExists(recording.url)) throw CLIError("Recording file is missing: " + recording.url);
    return std::move(recording);
  }
  failNotFound(argument);
}

}  // namespace colloquo
