#include "app/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "app/output.h"
#include "library/discovery.h"
#include "library/errors.h"
#include "library/file_handles.h"
#include "library/storage.h"
#include "library/utf8.h"
#include "library/worker_count.h"
#include "media/ordered_work.h"
#include "transcribe/markdown.h"

namespace colloquo {
namespace {

// An hour-long transcript is a few hundred kilobytes; a file far larger is
// not one the tool wrote.
constexpr off_t kLargestTranscript = off_t{32} << 20;

bool isASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Calls an ICU function that fills `out`, growing it while ICU asks for more.
template <typename Fill>
void fillGrowing(std::u16string& out, size_t first_capacity, Fill fill) {
  out.resize(std::max<size_t>(first_capacity, 16));
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = fill(out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING) {
      out.resize(static_cast<size_t>(length) + 1);
      continue;
    }
    if (U_FAILURE(status)) throw CLIError("Text cannot be compared: " +
                                          std::string(u_errorName(status)) + ".");
    out.resize(static_cast<size_t>(length));
    return;
  }
}

// Full case folding, then canonical composition, as UTF-16. The result is
// in `composed` or, when folding left it composed already, in `folded`; the
// view returned points at the one that holds it.
std::u16string_view foldText(std::string_view utf8, std::u16string& wide, std::u16string& folded,
                             std::u16string& composed) {
  fillGrowing(wide, utf8.size(), [&](UChar* out, int32_t capacity, UErrorCode* status) {
    int32_t length = 0;
    u_strFromUTF8WithSub(out, capacity, &length, utf8.data(), static_cast<int32_t>(utf8.size()),
                         0xFFFD, nullptr, status);
    return length;
  });
  fillGrowing(folded, wide.size() + wide.size() / 2, [&](UChar* out, int32_t capacity,
                                                         UErrorCode* status) {
    return u_strFoldCase(out, capacity, wide.data(), static_cast<int32_t>(wide.size()),
                         U_FOLD_CASE_DEFAULT, status);
  });
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) throw CLIError("Text cannot be compared: " +
                                        std::string(u_errorName(status)) + ".");
  const int32_t composed_prefix = unorm2_spanQuickCheckYes(
      nfc, folded.data(), static_cast<int32_t>(folded.size()), &status);
  if (U_SUCCESS(status) && static_cast<size_t>(composed_prefix) == folded.size()) return folded;
  fillGrowing(composed, folded.size(), [&](UChar* out, int32_t capacity, UErrorCode* status) {
    return unorm2_normalize(nfc, folded.data(), static_cast<int32_t>(folded.size()), out,
                            capacity, status);
  });
  return composed;
}

bool isMark(UChar32 c) {
  return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

std::string errnoText(int error_number) { return std::strerror(error_number); }

// What reading one transcript gave.
struct TranscriptFile {
  bool missing = false;
  std::string problem;  // why it was skipped; empty when read
  std::string bytes;
};

// The transcript at `path` inside the transcripts folder whose canonical path
// is `folder`, refusing what the tool would never have written there.
TranscriptFile readTranscript(const std::string& path, const std::string& folder) {
  TranscriptFile file;
  struct stat link;
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      file.missing = true;
    } else {
      file.problem = errnoText(errno);
    }
    return file;
  }
  if (S_ISLNK(link.st_mode) && canonicalPath(path).rfind(folder + "/", 0) != 0) {
    file.problem = "a symbolic link out of the transcripts folder";
    return file;
  }
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info;
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    file.problem = errnoText(errno);
    return file;
  }
  if (!S_ISREG(info.st_mode)) {
    file.problem = "not a regular file";
    return file;
  }
  if (info.st_size > kLargestTranscript) {
    file.problem = "larger than 32 MiB";
    return file;
  }
  // The size read is bounded even when the file grows meanwhile.
  file.bytes.resize(static_cast<size_t>(info.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == file.bytes.size()) {
      if (file.bytes.size() > static_cast<size_t>(kLargestTranscript)) {
        file.problem = "larger than 32 MiB";
        return file;
      }
      file.bytes.resize(file.bytes.size() * 2);
    }
    ssize_t n = ::read(fd.get(), file.bytes.data() + used, file.bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      file.problem = errnoText(errno);
      return file;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  file.bytes.resize(used);
  if (std::memchr(file.bytes.data(), '\0', file.bytes.size()) != nullptr) {
    file.problem = "binary data";
  } else if (!isValidUTF8(file.bytes)) {
    file.problem = "not UTF-8 text";
  }
  return file;
}

}  // namespace

TextMatcher::TextMatcher(std::string_view query) {
  std::u16string wide, folded, composed;
  wide_query_ = std::u16string(foldText(query, wide, folded, composed));
  ascii_only_ = std::all_of(wide_query_.begin(), wide_query_.end(),
                            [](char16_t c) { return c < 0x80; });
  if (ascii_only_) ascii_query_.assign(wide_query_.begin(), wide_query_.end());
}

bool TextMatcher::matches(std::string_view text) {
  if (wide_query_.empty()) return true;
  if (isASCII(text)) {
    // Folding ASCII is lower-casing it, and ASCII text holds no marks.
    if (!ascii_only_) return false;
    ascii_buffer_.resize(text.size());
    std::transform(text.begin(), text.end(), ascii_buffer_.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return std::string_view(ascii_buffer_).find(ascii_query_) != std::string_view::npos;
  }
  const std::u16string_view folded =
      foldText(text, wide_buffer_, folded_buffer_, composed_buffer_);
  for (size_t at = folded.find(wide_query_); at != std::u16string_view::npos;
       at = folded.find(wide_query_, at + 1)) {
    size_t end = at + wide_query_.size();
    if (end == folded.size()) return true;
    UChar32 next;
    U16_NEXT(folded.data(), end, folded.size(), next);
    if (!isMark(next)) return true;
  }
  return false;
}

void checkSearchQuery(const std::string& query) {
  if (!isValidUTF8(query)) throw CLIError("The search query is not UTF-8 text. Run --help.");
  std::u16string wide, folded, composed;
  fillGrowing(wide, query.size(), [&](UChar* out, int32_t capacity, UErrorCode* status) {
    int32_t length = 0;
    u_strFromUTF8(out, capacity, &length, query.data(), static_cast<int32_t>(query.size()),
                  status);
    return length;
  });
  for (size_t i = 0; i < wide.size();) {
    UChar32 c;
    U16_NEXT(wide.data(), i, wide.size(), c);
    if (!u_isUWhiteSpace(c)) return;
  }
  throw CLIError("The search query is empty. Give the words to find. Run --help.");
}

std::vector<SearchHit> searchTranscripts(const Locations& locations,
                                         PreferenceStore& recorder_defaults,
                                         const std::string& query) {
  checkSearchQuery(query);
  const std::string folder = canonicalPath(appendPath(locations.dataDirectory, "transcripts"));
  struct Job {
    const Recording* recording;
    std::string path;
  };
  struct Found {
    TranscriptFile file;  // without its bytes once searched
    std::vector<SearchHit> hits;
  };
  const std::vector<Recording> recordings =
      discoverRecordings(locations, recorder_defaults, std::nullopt, EmbeddedDateReader());
  std::vector<Job> jobs;
  std::set<std::string> searched;
  for (const Recording& recording : recordings) {
    std::string path = cachedTranscriptURL(locations, recording);
    // Two recordings that share an id share one transcript: it is searched
    // once, for the newer. Transcript names differ exactly when their stems do.
    if (searched.insert(path).second) jobs.push_back(Job{&recording, path});
  }

  // Transcripts are read and searched on several threads; the results are
  // taken in discovery order, so the output is the same for any number.
  const size_t workers = workerCount(nullptr, jobs.size());
  std::vector<std::unique_ptr<TextMatcher>> matchers;
  for (size_t w = 0; w < workers; ++w) matchers.push_back(std::make_unique<TextMatcher>(query));
  std::vector<SearchHit> hits;
  size_t without_transcript = 0;
  std::string first_without;
  runInOrder<Found>(
      jobs.size(), workers,
      [&](size_t index, size_t worker) {
        const Job& job = jobs[index];
        Found found{readTranscript(job.path, folder), {}};
        if (!found.file.problem.empty() || found.file.missing) return found;
        TextMatcher& matcher = *matchers[worker];
        forEachSegmentLine(found.file.bytes, [&](const SegmentLine& line) {
          if (!matcher.matches(line.text)) return;
          SearchHit hit{job.recording->id, job.recording->url, job.path,
                        std::string(line.clock), line.seconds, std::nullopt,
                        std::string(line.text)};
          if (line.speaker) hit.speaker = std::string(*line.speaker);
          found.hits.push_back(std::move(hit));
        });
        found.file.bytes = std::string();
        std::stable_sort(found.hits.begin(), found.hits.end(),
                         [](const SearchHit& a, const SearchHit& b) {
                           return a.seconds < b.seconds;
                         });
        return found;
      },
      [&](size_t index, Found&& found) {
        const Recording& recording = *jobs[index].recording;
        if (found.file.missing) {
          // A recording whose file is gone cannot be transcribed now; it is
          // not counted.
          if (fileExists(recording.url) && without_transcript++ == 0) {
            first_without = recording.id;
          }
        } else if (!found.file.problem.empty()) {
          writeStderrLine("Skipping transcript " + jobs[index].path + ": " + found.file.problem +
                          ". Run transcript " + recording.id + " --force to make it again.");
        } else {
          hits.insert(hits.end(), std::make_move_iterator(found.hits.begin()),
                      std::make_move_iterator(found.hits.end()));
        }
      });
  if (without_transcript == 1) {
    writeStderrLine("1 recording has no transcript yet and was not searched. Run transcript " +
                    first_without + " first.");
  } else if (without_transcript > 1) {
    writeStderrLine(std::to_string(without_transcript) +
                    " recordings have no transcript yet and were not searched. Run transcript "
                    "on them first (list --json shows them with \"cachedTranscript\": null).");
  }
  return hits;
}

std::string searchHitsText(const std::vector<SearchHit>& hits) {
  // Ids come from the recorder's index and the text from a file anyone may
  // have edited: each hit stays one line that cannot drive the terminal.
  std::string text;
  for (const SearchHit& hit : hits) {
    text += displayText(hit.id) + "  [" + displayText(hit.clock) + "]  ";
    if (hit.speaker) text += displayText(*hit.speaker) + ": ";
    text += displayText(hit.text) + "\n";
  }
  return text;
}

Json searchHitsJson(const std::vector<SearchHit>& hits) {
  Json array = Json::array();
  for (const SearchHit& hit : hits) {
    array.push_back(Json{{"id", hit.id},
                         {"path", hit.path},
                         {"transcriptPath", hit.transcriptPath},
                         {"seconds", hit.seconds},
                         {"clock", hit.clock},
                         {"speaker", hit.speaker ? Json(*hit.speaker) : Json()},
                         {"text", hit.text}});
  }
  return array;
}

}  // namespace colloquo
