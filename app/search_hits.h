// Where one transcript holds a query: its segment lines, the segments that
// continue each other (a phrase cut in two by the recognizer), and the hits
// with the words around them.
#ifndef COLLOQUO_APP_SEARCH_HITS_H_
#define COLLOQUO_APP_SEARCH_HITS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/text_match.h"
#include "speech/sounds_like.h"
#include "transcribe/markdown.h"

namespace colloquo {

// A segment continues the one before it when the same speaker (or, in a
// transcript without speakers, anyone) started it at most this long after.
inline constexpr int64_t kContinuedSeconds = 30;

inline constexpr size_t kNoSegment = static_cast<size_t>(-1);

// One segment line of a transcript document as the search index keeps it,
// beside the document: where its parts are in the document, its links, and
// a checksum of all that (row and bytes), checked before the row is used.
struct PackedSegment {
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  uint32_t text = 0;  // where the segment's text begins in the document
  uint32_t textLength = 0;
  uint32_t clock = 0;
  uint32_t clockLength = 0;
  uint32_t speaker = kNone;  // where its speaker's name is; kNone without one
  uint32_t speakerLength = 0;
  uint32_t next = kNone;  // the segment continuing it
  uint32_t previous = kNone;
  int64_t seconds = 0;
  uint64_t checksum = 0;  // segmentChecksum
};
static_assert(sizeof(PackedSegment) == 48);

// The checksum of `row` (its checksum field aside) and of the bytes of
// `document` it names, which must lie inside it.
uint64_t segmentChecksum(const PackedSegment& row, std::string_view document);

// The segment lines of one transcript document, in document order, with
// the continuation of each: read from the document itself, or kept by the
// search index (rows over a copy of the document), in which case each row
// is checked when first used. Views into the document, valid while it lives.
class TranscriptText {
 public:
  // Reads the segment lines of a document renderTranscriptMarkdown wrote
  // (see forEachSegmentLine) and links each to the one continuing it.
  static TranscriptText read(std::string_view document);
  // The kept form: `rows` holds PackedSegments (any alignment) over `document`.
  static TranscriptText packed(std::string_view rows, std::string_view document);

  size_t size() const { return size_; }
  SegmentLine segment(size_t i) const;
  size_t next(size_t i) const { return index(row(i).next); }
  size_t previous(size_t i) const { return index(row(i).previous); }
  // Whether a kept row did not check (out of bounds, or its checksum): what
  // was read from this text is then void, and the document must be read.
  bool damaged() const { return damaged_; }
  // The rows of a text read from its document, with their checksums: what
  // the index keeps.
  const std::vector<PackedSegment>& rows() const { return own_; }

 private:
  PackedSegment row(size_t i) const;
  static size_t index(uint32_t value) { return value == PackedSegment::kNone ? kNoSegment : value; }

  std::string_view document_;
  std::vector<PackedSegment> own_;  // read from the document
  std::string_view packed_;         // or kept
  size_t size_ = 0;
  mutable std::vector<bool> checked_;
  mutable bool damaged_ = false;
};

// TranscriptText::read.
inline TranscriptText readTranscriptText(std::string_view document) {
  return TranscriptText::read(document);
}

// The segment `first`'s text joined by one space with its continuation's
// when `with_next`: the text a hit starting in `first` is found in.
std::string joinedText(const TranscriptText& text, size_t first, bool with_next);

// The folded text of a transcript (see foldText): one line per chain of
// segments that continue each other, their texts joined by a space, so that
// a folded query found in it marks the segments worth matching exactly. The
// search index keeps it in place of the transcript.
struct FoldedTranscript {
  std::string folded;
  std::vector<uint32_t> offsets;   // where each segment's text begins in `folded`, ascending
  std::vector<uint32_t> segments;  // the segment that begins there
};
FoldedTranscript foldTranscript(const TranscriptText& text);

// The segments in which an occurrence of `folded_query` in `folded` at or
// after `from` begins, ascending, without repeats.
std::vector<size_t> candidateSegments(std::string_view folded,
                                      std::span<const uint32_t> offsets,
                                      std::span<const uint32_t> segments,
                                      std::string_view folded_query, size_t from = 0);

// Where `folded_query` first occurs in `folded`; npos when nowhere (or when
// the query is empty).
size_t firstFolded(std::string_view folded, std::string_view folded_query);

// A transcript's words as phone bytes (see speech/sounds_like.h), laid out
// as its folded text is: one run per chain of segments, runs parted by
// kPhoneBreak; a word without a known pronunciation is one kUnsayable.
struct SoundedTranscript {
  std::string phones;
  std::vector<uint32_t> wordStarts;  // where each word's phones begin in `phones`
  std::vector<uint32_t> firstWords;  // per segment, in layout order: its first word
  std::vector<uint32_t> segments;    // the segment there
};

// The phone bytes of a word as written; empty when it has no pronunciation.
using PhonesOf = std::function<std::string(std::string_view word)>;

SoundedTranscript soundTranscript(const TranscriptText& text, WordBreaker& words,
                                  const PhonesOf& phones_of);

// The spelling under which the search index keeps a word's phones
// (dictionaryWord); empty for a word without letters or digits, which has none.
std::string vocabularyWord(std::string_view word);

// The distinct vocabularyWords of a transcript's segment texts, sorted: the
// words whose phones the index keeps for it, and lets go of with it.
std::vector<std::string> transcriptVocabulary(const TranscriptText& text, WordBreaker& words);

// One place where a query was found.
struct TranscriptHit {
  size_t segment = 0;      // where the match starts
  size_t lastSegment = 0;  // where it ends: `segment` or its continuation
  std::string clock;       // of `segment`, as stamped
  int64_t seconds = 0;
  std::optional<std::string> speaker;
  std::string text;        // the segment's text, joined with the continuation's when it
                           // runs on into it
  std::vector<ByteRange> matches;  // in `text`
  std::string before;      // up to N words of the same speaker before the first match
  std::string after;       // and after the last
  bool moreBefore = false;  // words were left out before `before`
  bool moreAfter = false;
  bool soundsLike = false;
};

// Every segment holding a literal match of `matcher`'s query that starts in
// it, with `context_words` words of context each side, in document order.
// `segments`, when given, limits the search to those segments (ascending).
std::vector<TranscriptHit> literalHits(const TranscriptText& text, TextMatcher& matcher,
                                       WordBreaker& words, size_t context_words,
                                       const std::vector<size_t>* segments = nullptr);

// A hit at `segment` whose text is the segment's own, no matches yet.
TranscriptHit hitAt(const TranscriptText& text, size_t segment);

// Every run of whole words (within one segment, or running on into its
// continuation) that sounds like the query, best first where runs overlap,
// then in document order; each with `context_words` words of context.
// `ends`, when given, is matcher.matchEnds(sounds.phones), already worked out.
std::vector<TranscriptHit> soundsLikeHits(const TranscriptText& text,
                                          const SoundedTranscript& sounds,
                                          const SoundsLikeMatcher& matcher, WordBreaker& words,
                                          size_t context_words,
                                          const std::vector<size_t>* ends = nullptr);

// Fills `hit.before`, `hit.after` and their flags: up to `context_words`
// words from the hit's text around its matches, then from the segments of
// the same speaker that the hit's continues and that continue it.
void addContext(const TranscriptText& text, WordBreaker& words, size_t context_words,
                TranscriptHit& hit);

}  // namespace colloquo

#endif  // COLLOQUO_APP_SEARCH_HITS_H_
