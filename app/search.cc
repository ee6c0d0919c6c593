#include "app/search.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/audio_search.h"
#include "app/output.h"
#include "app/search_hits.h"
#include "app/search_index.h"
#include "library/cache_layout.h"
#include "library/discovery.h"
#include "library/errors.h"
#include "library/file_handles.h"
#include "library/ordered_work.h"
#include "library/paths.h"
#include "library/text_match.h"
#include "library/utf8.h"
#include "library/worker_count.h"
#include "media/probe.h"
#include "speech/pronunciation.h"
#include "speech/sounds_like.h"
#include "speech/speech_models.h"
#include "transcribe/markdown.h"

namespace colloquo {
namespace {

// An hour-long transcript is a few hundred kilobytes; a file far larger is
// not one the tool wrote.
constexpr size_t kLargestTranscript = size_t{32} << 20;

// Whether `path` is a symbolic link leading out of the transcripts folder
// whose canonical path is `folder`.
bool linksOutOf(const std::string& path, const std::string& folder) {
  struct stat link;
  return ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
         canonicalPath(path).rfind(folder + "/", 0) != 0;
}

// The transcript at `path`, refusing what the tool would never have written.
SmallFile readTranscript(const std::string& path) {
  SmallFile file = readSmallRegularFile(path, kLargestTranscript);
  if (!file.problem.empty() || file.missing) return file;
  if (file.bytes.find('\0') != std::string::npos) {
    file.problem = "binary data";
  } else if (!isValidUTF8(file.bytes)) {
    file.problem = "not UTF-8 text";
  }
  if (!file.problem.empty()) file.bytes.clear();
  return file;
}

// The phones of words, each looked up once: the index's store first, then
// the model's dictionary (read on first need), then espeak-ng. Thread-safe.
class WordSounds {
 public:
  explicit WordSounds(std::optional<std::string> dictionary)
      : dictionary_path_(std::move(dictionary)) {}

  // Phone bytes of `word` as written; empty when it has no pronunciation.
  std::string phonesOf(std::string_view word, SearchIndex::Reader* reader) {
    const std::string key = vocabularyWord(word);
    if (key.empty()) return std::string();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto known = known_.find(key);
      if (known != known_.end()) return known->second;
    }
    std::string phones;
    if (reader != nullptr && reader->wordPhones(key, phones)) {
      std::lock_guard<std::mutex> lock(mutex_);
      known_.emplace(key, phones);
      return phones;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dictionary_tried_) {
      dictionary_tried_ = true;
      try {
        if (dictionary_path_) dictionary_ = PronunciationDictionary::load(*dictionary_path_);
      } catch (const std::exception&) {
        // espeak-ng alone then says every word.
      }
    }
    if (dictionary_) {
      const std::vector<Phones>& said = dictionary_->find(key);
      if (!said.empty()) phones = phoneBytes(said.front());
    }
    if (phones.empty() && unavailable_.empty()) {
      try {
        phones = phoneBytes(spokenPhones(key));
      } catch (const BackendError& error) {
        unavailable_ = error.what();  // not asked again in this run
      }
    }
    known_.emplace(key, phones);
    // A word espeak-ng could not be asked about is not kept as one without
    // sounds: it has some once espeak-ng works again.
    if (!phones.empty() || unavailable_.empty()) learned_.emplace(key, phones);
    return phones;
  }

  // Why words the dictionary lacks have no sounds in this run (espeak-ng
  // could not be loaded); empty when nothing stopped it.
  std::string unavailable() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unavailable_;
  }

  // The words looked up outside the index, for it to keep.
  std::map<std::string, std::string> learned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return learned_;
  }

 private:
  std::mutex mutex_;
  const std::optional<std::string> dictionary_path_;
  bool dictionary_tried_ = false;
  std::optional<PronunciationDictionary> dictionary_;
  std::unordered_map<std::string, std::string> known_;
  std::map<std::string, std::string> learned_;
  std::string unavailable_;
};

// Where pronunciations come from, so that an index made from others is not
// used: the dictionary file's path, size and time, and the text rules.
std::string soundsSource(const std::optional<std::string>& dictionary) {
  std::string source = "rules " + textRulesVersion() + "; dictionary ";
  FileStamp stamp;
  if (dictionary && fileStamp(*dictionary, stamp)) {
    source += *dictionary + " " + std::to_string(stamp.size) + " " +
              std::to_string(stamp.modifiedNanoseconds);
  } else {
    source += "none";
  }
  return source;
}

// What one worker thread keeps between transcripts.
struct WorkerState {
  explicit WorkerState(const std::string& query) : matcher(query) {}
  TextMatcher matcher;
  WordBreaker words;
  std::unique_ptr<SearchIndex::Reader> reader;
  bool readerTried = false;
  ScannedTranscript scanned;  // kept for its storage
};

// What searching one transcript gave.
struct TranscriptSearch {
  bool missing = false;
  std::string problem;  // why it was skipped; empty when searched
  std::vector<TranscriptHit> hits;
  std::vector<TranscriptHit> soundsLike;
  std::optional<IndexedTranscript> fresh;  // a new index entry, when the file was read
  // The hits as the command reports them, made on the worker's thread.
  std::vector<SearchHit> reported;
  std::vector<SearchHit> reportedSoundsLike;
};

int64_t wallClockNanoseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The sounds-like hits that are not where a literal hit already is.
std::vector<TranscriptHit> withoutLiteral(std::vector<TranscriptHit> sounds,
                                          const std::vector<TranscriptHit>& literal) {
  std::vector<TranscriptHit> kept;
  for (TranscriptHit& hit : sounds) {
    bool covered = false;
    for (const TranscriptHit& other : literal) {
      if (other.segment != hit.segment) continue;
      for (const ByteRange& a : other.matches) {
        for (const ByteRange& b : hit.matches) {
          covered = covered || (a.begin < b.end && b.begin < a.end);
        }
      }
    }
    if (!covered) kept.push_back(std::move(hit));
  }
  return kept;
}

// How one search runs: the query's forms, the options, the shared helpers.
struct SearchRun {
  const SearchRequest& request;
  const std::string& folder;  // canonical path of the transcripts folder
  const SoundsLikeMatcher* sounds;  // null: literal matches only
  WordSounds& wordSounds;
  const TrigramFilter& queryFilter;  // of the folded query
};

// Searches the transcript at `path` through its index entry when that is
// current, else in the file itself, which then makes a new entry.
TranscriptSearch searchTranscript(const SearchRun& run, const std::string& path,
                                  const SearchIndex::Entry* entry, WorkerState& state) {
  TranscriptSearch search;
  if (linksOutOf(path, run.folder)) {
    search.problem = "a symbolic link out of the transcripts folder";
    return search;
  }
  const size_t context = run.request.contextWords;
  SearchIndex::Reader* reader = state.reader.get();
  FileStamp now;
  if (entry != nullptr && reader != nullptr && fileStamp(path, now) &&
      entryIsCurrent(entry->stamp, entry->readNanoseconds, now)) {
    using Part = SearchIndex::Reader::Part;
    ScannedTranscript& scanned = state.scanned;
    const std::string& query = state.matcher.foldedQuery();
    // The folded text is read only where the filter lets the query be in
    // it; the places behind the text and the phones only where the scan
    // found something.
    bool usable = reader->scanned(*entry, Part::kFilter, scanned);
    const bool literal = usable && run.queryFilter.mayBeIn(scanned.filter);
    const unsigned scan = (literal ? Part::kFolded : 0u) |
                          (run.sounds != nullptr ? Part::kPhones : 0u);
    if (usable && scan == 0) return search;
    if (usable) usable = reader->scanned(*entry, scan, scanned);
    std::vector<size_t> candidates;
    const size_t first =
        usable && literal ? firstFolded(scanned.folded, query) : std::string_view::npos;
    if (first != std::string_view::npos) {
      usable = reader->scanned(*entry, Part::kTextPlaces, scanned);
      if (usable) {
        candidates =
            candidateSegments(scanned.folded, scanned.offsets, scanned.segments, query, first);
      }
    }
    std::vector<size_t> sound_ends;
    if (usable && run.sounds != nullptr) sound_ends = run.sounds->matchEnds(scanned.phones);
    const bool sounds_found = !sound_ends.empty();
    if (usable && sounds_found) usable = reader->scanned(*entry, Part::kSoundPlaces, scanned);
    if (usable && candidates.empty() && !sounds_found) return search;
    // The hits are made from the segment rows and the copy of the document
    // kept with them, each row checked as it is used; a row that does not
    // check voids them, and the file itself is read instead.
    if (usable) usable = reader->scanned(*entry, Part::kSegments, scanned);
    if (usable) {
      const TranscriptText text = TranscriptText::packed(scanned.rows, scanned.document);
      std::vector<size_t> inside;
      for (size_t s : candidates) {
        if (s < text.size()) inside.push_back(s);
      }
      search.hits = literalHits(text, state.matcher, state.words, context, &inside);
      if (sounds_found) {
        SoundedTranscript sounded{
            std::string(scanned.phones),
            std::vector<uint32_t>(scanned.wordStarts.begin(), scanned.wordStarts.end()),
            std::vector<uint32_t>(scanned.firstWords.begin(), scanned.firstWords.end()),
            std::vector<uint32_t>(scanned.soundSegments.begin(), scanned.soundSegments.end())};
        search.soundsLike = withoutLiteral(
            soundsLikeHits(text, sounded, *run.sounds, state.words, context, &sound_ends),
            search.hits);
      }
      if (!text.damaged()) return search;
      reader->reportDamage(*entry);
      search.hits.clear();
      search.soundsLike.clear();
    }
  }
  const int64_t read_at = wallClockNanoseconds();
  SmallFile file = readTranscript(path);
  search.missing = file.missing;
  search.problem = std::move(file.problem);
  if (search.missing || !search.problem.empty()) return search;
  const TranscriptText text = readTranscriptText(file.bytes);
  search.hits = literalHits(text, state.matcher, state.words, context);
  std::set<std::string> vocabulary;
  SoundedTranscript sounded = soundTranscript(text, state.words, [&](std::string_view word) {
    std::string key = vocabularyWord(word);
    if (!key.empty()) vocabulary.insert(std::move(key));
    return run.wordSounds.phonesOf(word, reader);
  });
  if (run.sounds != nullptr) {
    search.soundsLike = withoutLiteral(
        soundsLikeHits(text, sounded, *run.sounds, state.words, context), search.hits);
  }
  FoldedTranscript folded = foldTranscript(text);
  const std::vector<PackedSegment>& rows = text.rows();
  IndexedTranscript fresh;
  fresh.rows.assign(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof rows[0]);
  fresh.path = path;
  fresh.stamp = file.stamp;
  fresh.readNanoseconds = read_at;
  fresh.folded = std::move(folded.folded);
  fresh.offsets = std::move(folded.offsets);
  fresh.segments = std::move(folded.segments);
  fresh.phones = std::move(sounded.phones);
  fresh.wordStarts = std::move(sounded.wordStarts);
  fresh.firstWords = std::move(sounded.firstWords);
  fresh.soundSegments = std::move(sounded.segments);
  fresh.vocabulary.assign(vocabulary.begin(), vocabulary.end());
  // Last: the text's views are into these bytes.
  fresh.document = std::move(file.bytes);
  search.fresh = std::move(fresh);
  return search;
}

// The query as phones, or null after one warning line saying why it cannot
// be searched by sound.
std::unique_ptr<SoundsLikeMatcher> soundsLikeQuery(const std::string& query, WordSounds& sounds,
                                                   SearchIndex::Reader* reader) {
  WordBreaker breaker;
  std::vector<std::string> words;
  size_t phones = 0;
  std::vector<std::string> unsayable;
  for (const ByteRange& range : breaker.words(query)) {
    const std::string word = query.substr(range.begin, range.end - range.begin);
    const std::string said = sounds.phonesOf(word, reader);
    if (said.empty() || said.find(kUnsayable) != std::string::npos) {
      if (hasLetterOrDigit(word)) unsayable.push_back(word);
      continue;
    }
    words.push_back(said);
    phones += said.size();
  }
  if (!unsayable.empty()) {
    std::string names;
    for (const std::string& word : unsayable) {
      names += (names.empty() ? "\"" : ", \"") + word + "\"";
    }
    const std::string reason = sounds.unavailable();
    writeStderrLine("Searched literally only: no pronunciation is known for " + names +
                    (reason.empty() ? "." : " (" + reason + ")."));
    return nullptr;
  }
  if (phones == 0) return nullptr;  // punctuation alone has no sound
  if (phones > kLongestSoundsLikeQuery) {
    writeStderrLine("Searched literally only: sounds-like search takes queries of up to " +
                    std::to_string(kLongestSoundsLikeQuery) + " sounds, about 15 words.");
    return nullptr;
  }
  return std::make_unique<SoundsLikeMatcher>(words);
}

SearchHit searchHit(const Recording& recording, const std::string& transcript_path,
                    TranscriptHit&& found) {
  SearchHit hit;
  hit.id = recording.id;
  hit.fileName = lastPathComponent(recording.url);
  hit.path = recording.url;
  hit.transcriptPath = transcript_path;
  hit.clock = std::move(found.clock);
  hit.seconds = found.seconds;
  hit.speaker = std::move(found.speaker);
  hit.text = std::move(found.text);
  hit.matches = std::move(found.matches);
  hit.before = std::move(found.before);
  hit.after = std::move(found.after);
  hit.moreBefore = found.moreBefore;
  hit.moreAfter = found.moreAfter;
  hit.soundsLike = found.soundsLike;
  return hit;
}

}  // namespace

void checkSearchQuery(const std::string& query) {
  if (!isValidUTF8(query)) throw CLIError("The search query is not UTF-8 text. Run --help.");
  if (!isBlank(query)) return;
  throw CLIError("The search query is empty. Give the words to find. Run --help.");
}

std::vector<SearchHit> searchTranscripts(const Locations& locations,
                                         PreferenceStore& recorder_defaults,
                                         const SearchRequest& request) {
  checkSearchQuery(request.query);
  const std::string transcripts = appendPath(locations.dataDirectory, "transcripts");
  const std::string folder = canonicalPath(transcripts);
  struct Job {
    const Recording* recording;
    std::string path;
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

  const std::optional<SpeechModel> model =
      findSpeechModel(locations.dataDirectory, kSystemSpeechModelRoot, "en-US");
  const std::optional<std::string> dictionary =
      model ? std::optional<std::string>(model->dictionary) : std::nullopt;
  WordSounds word_sounds(dictionary);
  // An index that exists is opened even with nothing to search, so that
  // what it holds of transcripts removed since (the whole folder, say) goes.
  const std::string index_path = searchIndexPath(locations.dataDirectory);
  struct stat index_info;
  std::unique_ptr<SearchIndex> index;
  if ((!jobs.empty() && isDirectory(transcripts)) ||
      ::lstat(index_path.c_str(), &index_info) == 0) {
    index = SearchIndex::open(index_path, soundsSource(dictionary));
  }
  const std::map<std::string, SearchIndex::Entry> entries =
      index ? index->entries() : std::map<std::string, SearchIndex::Entry>();
  std::unique_ptr<SoundsLikeMatcher> sounds;
  if (request.soundsLike && !jobs.empty()) {
    std::unique_ptr<SearchIndex::Reader> reader = index ? index->reader() : nullptr;
    sounds = soundsLikeQuery(request.query, word_sounds, reader.get());
  }
  const TrigramFilter query_filter = TrigramFilter::of(TextMatcher(request.query).foldedQuery());
  const SearchRun run{request, folder, sounds.get(), word_sounds, query_filter};

  // Transcripts are searched on several threads, one hardware thread each;
  // the results are taken in discovery order, so the output is the same
  // for any number.
  const size_t workers = workerCount("COLLOQUO_SEARCH_JOBS", jobs.size());
  std::vector<std::unique_ptr<WorkerState>> states;
  for (size_t w = 0; w < workers; ++w) {
    states.push_back(std::make_unique<WorkerState>(request.query));
  }
  std::vector<TranscriptSearch> searches =
      runEach<TranscriptSearch>(jobs.size(), workers, [&](size_t index_of_job, size_t worker) {
        const Job& job = jobs[index_of_job];
        WorkerState& state = *states[worker];
        if (index && !state.readerTried) {
          state.readerTried = true;
          state.reader = index->reader();
        }
        auto entry = entries.find(job.path);
        TranscriptSearch found = searchTranscript(
            run, job.path, entry == entries.end() ? nullptr : &entry->second, state);
        found.reported.reserve(found.hits.size());
        for (TranscriptHit& hit : found.hits) {
          found.reported.push_back(searchHit(*job.recording, job.path, std::move(hit)));
        }
        found.reportedSoundsLike.reserve(found.soundsLike.size());
        for (TranscriptHit& hit : found.soundsLike) {
          found.reportedSoundsLike.push_back(searchHit(*job.recording, job.path, std::move(hit)));
        }
        found.hits.clear();
        found.soundsLike.clear();
        return found;
      });
  std::vector<SearchHit> hits;
  std::vector<SearchHit> sounds_like;
  size_t literal_count = 0;
  size_t sounds_count = 0;
  for (const TranscriptSearch& found : searches) {
    literal_count += found.reported.size();
    sounds_count += found.reportedSoundsLike.size();
  }
  hits.reserve(literal_count + sounds_count);
  sounds_like.reserve(sounds_count);
  std::vector<IndexedTranscript> fresh;
  std::vector<std::string> gone;
  size_t without_transcript = 0;
  std::string first_without;
  for (size_t index_of_job = 0; index_of_job < jobs.size(); ++index_of_job) {
    const Job& job = jobs[index_of_job];
    const Recording& recording = *job.recording;
    TranscriptSearch& found = searches[index_of_job];
    if (found.fresh) fresh.push_back(std::move(*found.fresh));
    if ((found.missing || !found.problem.empty()) && entries.count(job.path) != 0) {
      gone.push_back(job.path);
    }
    if (found.missing) {
      // A recording whose file is gone cannot be transcribed now; it is
      // not counted.
      if (fileExists(recording.url) && without_transcript++ == 0) {
        first_without = recording.id;
      }
    } else if (!found.problem.empty()) {
      writeStderrLine("Skipping transcript " + job.path + ": " + found.problem +
                      ". Run transcript " + recording.id + " --force to make it again.");
    } else {
      std::move(found.reported.begin(), found.reported.end(), std::back_inserter(hits));
      std::move(found.reportedSoundsLike.begin(), found.reportedSoundsLike.end(),
                std::back_inserter(sounds_like));
    }
  }
  // Literal matches first, then what only sounds like the query.
  hits.insert(hits.end(), std::make_move_iterator(sounds_like.begin()),
              std::make_move_iterator(sounds_like.end()));
  if (index) {
    // Entries of transcripts no recording names any more are dropped too.
    for (const auto& [path, entry] : entries) {
      if (searched.count(path) == 0) gone.push_back(path);
    }
    // Transcripts read while espeak-ng could not be loaded lack the sounds
    // of words only it can say: they are read again next time rather than
    // kept without them.
    if (!word_sounds.unavailable().empty()) fresh.clear();
    index->update(fresh, gone, word_sounds.learned());
  }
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

namespace {

// The matched part of a hit as written, each match in bold.
std::string markedMatches(const SearchHit& hit) {
  std::string marked;
  size_t at = hit.matches.front().begin;
  for (const ByteRange& match : hit.matches) {
    marked += hit.text.substr(at, match.begin - at);
    marked += "**" + hit.text.substr(match.begin, match.end - match.begin) + "**";
    at = match.end;
  }
  return marked;
}

std::string matchedPart(const SearchHit& hit) {
  return hit.text.substr(hit.matches.front().begin,
                         hit.matches.back().end - hit.matches.front().begin);
}

}  // namespace

std::string searchHitsText(const std::vector<SearchHit>& hits) {
  // Ids come from the recorder's index and the text from a file anyone may
  // have edited: each hit stays one line that cannot drive the terminal.
  std::string text;
  const SearchHit* previous = nullptr;
  for (const SearchHit& hit : hits) {
    if (previous == nullptr || previous->id != hit.id || previous->path != hit.path) {
      text += displayText(hit.fileName) + "  (" + displayText(hit.id) + ")\n";
    }
    previous = &hit;
    text += "  [" + displayText(hit.clock) + "]  ";
    if (hit.soundsLike) text += "(sounds like)  ";
    if (hit.audio) text += "(heard in the audio)  ";
    if (hit.speaker) text += displayText(*hit.speaker) + ": ";
    if (hit.moreBefore) text += "\xE2\x80\xA6";
    text += displayText(hit.before + markedMatches(hit) + hit.after);
    if (hit.moreAfter) text += "\xE2\x80\xA6";
    text += "\n";
  }
  return text;
}

Json searchHitsJson(const std::vector<SearchHit>& hits) {
  Json array = Json::array();
  for (const SearchHit& hit : hits) {
    array.push_back(Json{{"id", hit.id},
                         {"fileName", hit.fileName},
                         {"path", hit.path},
                         {"transcriptPath", hit.audio ? Json() : Json(hit.transcriptPath)},
                         {"seconds", hit.seconds},
                         {"clock", hit.clock},
                         {"speaker", hit.speaker ? Json(*hit.speaker) : Json()},
                         {"text", hit.text},
                         {"match", matchedPart(hit)},
                         {"before", hit.before},
                         {"after", hit.after},
                         {"soundsLike", hit.soundsLike},
                         {"audio", hit.audio}});
  }
  return array;
}

CommandOutput searchCommand(const Locations& locations, const Services& services,
                            const ParsedArguments& args, bool json) {
  SearchRequest request;
  request.query = args.positionals.front();
  checkSearchQuery(request.query);
  request.soundsLike = args.flags.count("--exact") == 0;
  request.contextWords = static_cast<size_t>(
      integerOption("--context", static_cast<int64_t>(request.contextWords), 100, true,
                    args.values));
  std::vector<SearchHit> hits;
  if (auto audio = args.values.find("--audio"); audio != args.values.end()) {
    // What is heard has no words around it and no spelling to match exactly.
    if (!request.soundsLike || args.values.count("--context") != 0) {
      throw CLIError("--audio listens to the recording itself; --exact and --context apply to "
                     "transcripts only. Run --help.");
    }
    const Recording recording = resolveRecording(locations, services.recorderDefaults,
                                                 audio->second,
                                                 containerDateReader(services.media));
    hits = searchAudio(services.media, services.speech, recording, request.query);
  } else {
    hits = searchTranscripts(locations, services.recorderDefaults, request);
  }
  // Nothing found prints nothing, not even an empty JSON array.
  if (hits.empty()) {
    CommandOutput none = CommandOutput::lines("");
    none.status = kSearchNothingFound;
    return none;
  }
  if (json) return CommandOutput::document(searchHitsJson(hits));
  return CommandOutput::lines(searchHitsText(hits));
}

}  // namespace colloquo
