// The search command: finds what was said in the cached transcripts of every
// recording discovery finds, without transcribing anything; its hits, its
// warnings and its exit status (0 found, 1 nothing found, 2 an error).
#ifndef COLLOQUO_APP_SEARCH_H_
#define COLLOQUO_APP_SEARCH_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/arguments.h"
#include "app/output.h"
#include "app/services.h"
#include "library/json.h"
#include "library/locations.h"
#include "library/text_match.h"

namespace colloquo {

class PreferenceStore;

// The exit statuses of search, as grep's: a script tells them apart.
inline constexpr int kSearchFound = 0;
inline constexpr int kSearchNothingFound = 1;
inline constexpr int kSearchFailed = 2;

struct SearchRequest {
  std::string query;
  size_t contextWords = 8;  // of the same speaker, each side of a hit
  bool soundsLike = true;   // also what sounds like the query (off: --exact)
};

// One place where the query was found.
struct SearchHit {
  std::string id;              // the recording's id
  std::string fileName;        // the last component of its location
  std::string path;            // the recording's location
  std::string transcriptPath;  // the cached transcript it was found in
  std::string clock;           // the segment's stamp, "MM:SS" or "HH:MM:SS"
  int64_t seconds = 0;
  std::optional<std::string> speaker;  // as the transcript labels the segment
  std::string text;  // the segment's text, with the next one's when the match runs on
  std::vector<ByteRange> matches;  // in `text`
  std::string before;              // context: up to N words before the first match
  std::string after;               // and after the last
  bool moreBefore = false;         // the context was cut short of the speaker's words
  bool moreAfter = false;
  bool soundsLike = false;
};

// The search command: reads its options, searches, and hands back the hits
// (text or JSON) with status 0, or nothing with status 1 when nothing was
// found. "--context N" is 0 to 100 words (default 8).
CommandOutput searchCommand(const Locations& locations, const Services& services,
                            const ParsedArguments& args, bool json);

// Fails with a CLIError when the query is empty, only white space, or not
// UTF-8: nothing is searched.
void checkSearchQuery(const std::string& query);

// Every place the query appears in the cached transcripts of the recordings
// discoverRecordings finds (default folders), newest recording first, each
// recording's hits in time order. A match may run on from a segment into
// the one continuing it. Each transcript file is read once, however many
// recordings name it. A transcript that is unreadable, not a regular file,
// larger than 32 MiB, binary, not UTF-8, or a symbolic link leading out of
// the transcripts folder is skipped with one warning line; recordings whose
// file exists but which have no transcript yet are counted in one warning
// line at the end. Fails only as discovery fails.
std::vector<SearchHit> searchTranscripts(const Locations& locations,
                                         PreferenceStore& recorder_defaults,
                                         const SearchRequest& request);

// Per recording, a line with its file name and id, then one line per hit:
// "  [<clock>]  <speaker>: …<before>**<match>**<after>…", "…" where the
// context was cut short, no speaker part for an unlabelled segment; control characters in
// the fields escaped (displayText).
std::string searchHitsText(const std::vector<SearchHit>& hits);

// An array of {id, fileName, path, transcriptPath, seconds, clock, speaker
// (or null), text, match, before, after, soundsLike}.
Json searchHitsJson(const std::vector<SearchHit>& hits);

}  // namespace colloquo

#endif  // COLLOQUO_APP_SEARCH_H_
