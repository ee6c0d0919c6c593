// The search command: finds a text in the cached transcripts of every
// recording discovery finds, without transcribing anything.
#ifndef COLLOQUO_APP_SEARCH_H_
#define COLLOQUO_APP_SEARCH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/json.h"
#include "library/locations.h"

namespace colloquo {

class PreferenceStore;

// A query folded once, matched against many texts. Matching is literal (no
// pattern characters), on Unicode full case folding in canonically composed
// form, so "Ä" finds "ä" and "STRASSE" finds "Straße". A match that would end
// inside a character (before a combining mark the text adds to the query's
// last letter) does not count.
class TextMatcher {
 public:
  // `query` must be valid UTF-8.
  explicit TextMatcher(std::string_view query);

  // Whether `text` (valid UTF-8) holds the query. Not thread-safe: the
  // matcher keeps its work buffers.
  bool matches(std::string_view text);

 private:
  std::string ascii_query_;  // the folded query when it is all ASCII, else empty
  std::u16string wide_query_;
  bool ascii_only_ = false;
  std::string ascii_buffer_;
  std::u16string wide_buffer_;
  std::u16string folded_buffer_;
  std::u16string composed_buffer_;
};

// One matching segment line.
struct SearchHit {
  std::string id;              // the recording's id
  std::string path;            // the recording's location
  std::string transcriptPath;  // the cached transcript it was found in
  std::string clock;           // the line's stamp, "MM:SS" or "HH:MM:SS"
  int64_t seconds = 0;
  std::optional<std::string> speaker;
  std::string text;
};

// Fails with a CLIError when the query is empty, only white space, or not
// UTF-8: nothing is searched.
void checkSearchQuery(const std::string& query);

// Every segment line holding `query` in the cached transcripts of the
// recordings discoverRecordings finds (default folders), newest recording
// first, each recording's lines in time order. Each transcript file is read
// once, however many recordings name it. A transcript that is unreadable, not
// a regular file, larger than 32 MiB, binary, not UTF-8, or a symbolic link
// leading out of the transcripts folder is skipped with one warning line;
// recordings whose file exists but which have no transcript yet are counted
// in one warning line at the end. Fails only as discovery fails.
std::vector<SearchHit> searchTranscripts(const Locations& locations,
                                         PreferenceStore& recorder_defaults,
                                         const std::string& query);

// "<id>  [<clock>]  <speaker>: <text>" per hit (without a speaker, the text
// follows the stamp directly, as in the Markdown), each line ending in "\n";
// control characters in the fields escaped (displayText).
std::string searchHitsText(const std::vector<SearchHit>& hits);

// An array of {id, path, transcriptPath, seconds, clock, speaker (or null),
// text}.
Json searchHitsJson(const std::vector<SearchHit>& hits);

}  // namespace colloquo

#endif  // COLLOQUO_APP_SEARCH_H_
