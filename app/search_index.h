// The search index, beside the transcript cache: for each transcript
// searched before, its folded text (see foldTranscript), its words as phones
// (soundTranscript), its segment rows with a copy of the document
// (TranscriptText) and the stamp of the file it came from; and the phones of
// every word it has looked up. The stamps and words are an SQLite file; the
// rest, which every search scans, are records in a pack file beside it that
// a search reads with pread (read page by page through SQLite they cost
// several times the scan, and mapped, every page touched is a fault). A
// search reads the places, rows and copy of a record only where the scan
// finds something, and never reads the transcript itself for an entry that
// is current. Every part read is checked: the scanned parts against their
// checksums, the rows (and the bytes each names) one by one as hits are
// made from them; a part that does not check is not used, the transcript is
// read instead, and the index is made anew.
//
// It can never answer for text that is gone or changed: an entry is used
// only while the transcript's stamp (device, inode, size, modification and
// change times) is what it was when the entry was made, and only when the
// file had been left alone for a while before it was read, so that a write
// in the same clock tick cannot hide behind an equal stamp. Anything else is
// read from the file again. What a search lets go of is erased, not just
// forgotten (see update). A file that is not an index of this version
// (damaged, truncated, another version's) is removed and made anew; the
// index is private (0600) like the cache.
#ifndef COLLOQUO_APP_SEARCH_INDEX_H_
#define COLLOQUO_APP_SEARCH_INDEX_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/file_handles.h"

namespace colloquo {

// Where the index lives: beside "transcripts/" in the data folder.
std::string searchIndexPath(const std::string& data_directory);

// One transcript as the index keeps it.
struct IndexedTranscript {
  std::string path;
  FileStamp stamp;
  int64_t readNanoseconds = 0;  // when the bytes were read (wall clock)
  std::string folded;
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> segments;
  std::string phones;
  std::vector<uint32_t> wordStarts;
  std::vector<uint32_t> firstWords;
  std::vector<uint32_t> soundSegments;
  std::string rows;      // PackedSegments, each over `document`
  std::string document;  // the transcript as read
  std::vector<std::string> vocabulary;  // transcriptVocabulary of it
};

// The filter the index keeps of a transcript's folded text: a set of 32,768
// bits with two set for each of its byte trigrams. A folded query can occur
// in the text only where the filter has every bit of the query's trigrams,
// so that a search passes over most transcripts a rare query is not in
// without reading their text. A query of fewer than three bytes has no
// trigrams and rules nothing out.
inline constexpr size_t kTrigramFilterBytes = 4096;

class TrigramFilter {
 public:
  static TrigramFilter of(std::string_view folded);
  // The filter's bits, kTrigramFilterBytes bytes.
  std::string_view bytes() const { return bytes_; }
  // Whether a text whose filter is `filter` may hold the text this filter
  // was made of; false too when `filter` is not a filter's size.
  bool mayBeIn(std::string_view filter) const;

 private:
  std::string bytes_;
  std::vector<uint32_t> bits_;
};

// What a search scans of one transcript: views into the reader's buffers
// (valid until it reads another entry), filled part by part as a search asks
// for them (SearchIndex::Reader::scanned).
struct ScannedTranscript {
  std::string_view filter;  // TrigramFilter::bytes
  std::string_view folded;
  std::span<const uint32_t> offsets;
  std::span<const uint32_t> segments;
  std::string_view phones;
  std::span<const uint32_t> wordStarts;
  std::span<const uint32_t> firstWords;
  std::span<const uint32_t> soundSegments;
  std::string_view rows;  // PackedSegments, not yet checked (TranscriptText::packed)
  std::string_view document;
};

// Whether an entry with `stamp`, read at `read_nanoseconds`, stands for the
// file that now has `now_stamp`: the same stamp, and a file not changed
// within two seconds before it was read.
bool entryIsCurrent(const FileStamp& stamp, int64_t read_nanoseconds, const FileStamp& now_stamp);

class SearchIndex {
 public:
  // Opens the index at `path`, making it when missing and anew when it is
  // not a usable index of this version. Null, after one warning line, when
  // no index can be kept there (a folder in its place, a read-only disk):
  // search then reads every transcript itself. `sounds_source` names where
  // pronunciations come from (dictionary, versions); when it differs from
  // the one the index was made with, every entry is forgotten.
  static std::unique_ptr<SearchIndex> open(const std::string& path,
                                           const std::string& sounds_source);

  virtual ~SearchIndex() = default;

  // The stamp and reading time of every entry, by transcript path.
  struct Entry {
    FileStamp stamp;
    int64_t readNanoseconds = 0;
    uint64_t packOffset = 0;  // where its record is in the pack
    uint64_t packLength = 0;
    uint64_t checksum = 0;    // of the record
  };
  virtual std::map<std::string, Entry> entries() = 0;

  // Reads entries on one thread; each thread takes its own reader.
  class Reader {
   public:
    virtual ~Reader() = default;
    // The parts of a record, each checked against its own checksum when
    // asked for, so that a search checks only what it reads: every search
    // checks the filter, scans the folded text where the filter lets the
    // query be (and, by sound, the phones); the places behind them are
    // needed only where the scan found something.
    enum Part : unsigned {
      kFolded = 1,       // folded
      kTextPlaces = 2,   // offsets, segments
      kPhones = 4,       // phones
      kSoundPlaces = 8,  // wordStarts, firstWords, soundSegments
      kSegments = 16,    // rows and document, each row checked where it is used
      kFilter = 32,      // filter
    };
    // Fills the `parts` (Part bits) of `out` with `entry`'s record in the
    // pack; false when the record or one of those parts is not there whole
    // (the entry is then read from its file).
    virtual bool scanned(const Entry& entry, unsigned parts, ScannedTranscript& out) = 0;
    // Notes that a part of `entry`'s record, checked by its user, did not
    // check (TranscriptText::damaged): the index is made anew, unless the
    // record was let go of and erased meanwhile by another search.
    virtual void reportDamage(const Entry& entry) = 0;
    // The phones kept for a word (dictionary spelling); false when none are.
    virtual bool wordPhones(const std::string& word, std::string& phones) = 0;
  };
  virtual std::unique_ptr<Reader> reader() = 0;

  // Stores `fresh` (replacing entries of the same paths) and the phones of
  // `words`, and forgets every entry whose path is in `gone`, in one
  // transaction. Failing to store is not an error of the search: the index
  // is only a copy. Once the database no longer names them, the records of
  // replaced and forgotten entries are erased from the pack, and the words
  // no entry holds any more (searched-for words among them) are deleted,
  // their bytes overwritten: text removed from the transcripts does not
  // linger in the index's files.
  virtual void update(const std::vector<IndexedTranscript>& fresh,
                      const std::vector<std::string>& gone,
                      const std::map<std::string, std::string>& words) = 0;
};

}  // namespace colloquo

#endif  // COLLOQUO_APP_SEARCH_INDEX_H_
