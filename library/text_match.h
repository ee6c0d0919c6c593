// Literal, case-insensitive matching of text as people type it, and the words
// of a text: the Unicode work of search, done with ICU here so that no other
// folder needs it.
//
// Text is compared in one folded form: full case folding ("STRASSE" and
// "Straße" fold alike), canonical decomposition ("ä" typed as one character
// or as "a" and a combining mark fold alike) and every run of white space as
// one space. A match must begin and end on whole characters of the text and
// may not end before a combining mark, so "a" is not found in "ä" and "s" is
// not found in "ß".
#ifndef COLLOQUO_LIBRARY_TEXT_MATCH_H_
#define COLLOQUO_LIBRARY_TEXT_MATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace colloquo {

// Bytes [begin, end) of a UTF-8 text.
struct ByteRange {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// A text in folded form (UTF-16), with the source byte each unit came from.
struct FoldedText {
  std::u16string units;
  std::vector<uint32_t> origin;  // byte offset of the source character of each unit
  std::vector<bool> startsCharacter;  // the unit is the first of its source character's
  size_t sourceSize = 0;
};

// Folds `utf8` (invalid bytes read as U+FFFD) into `out`, reusing its storage.
void foldText(std::string_view utf8, FoldedText& out);

// The folded form of `utf8` as UTF-8: what an index of folded texts stores, so
// that a folded query found in it marks the texts worth matching exactly.
std::string foldedUTF8(std::string_view utf8);

// The same, and where each of `boundaries` (source byte offsets, ascending)
// falls in it: the folded offset of the first unit from at or after it.
std::string foldedUTF8(std::string_view utf8, const std::vector<size_t>& boundaries,
                       std::vector<size_t>& folded_boundaries);

// A query folded once, matched against many texts. Not thread-safe: the
// matcher keeps its work buffers (one matcher per thread).
class TextMatcher {
 public:
  // `query` must be valid UTF-8.
  explicit TextMatcher(std::string_view query);

  // Whether `text` holds the query.
  bool matches(std::string_view text);

  // Where `text` holds the query: source byte ranges in order, none
  // overlapping the one before.
  std::vector<ByteRange> find(std::string_view text);

  // The folded query as UTF-8 (see foldedUTF8).
  const std::string& foldedQuery() const { return folded_utf8_; }

 private:
  std::u16string query_;
  std::string folded_utf8_;
  FoldedText buffer_;
};

// The version of the Unicode rules folding and word breaking follow: text
// folded or split under other rules may differ.
std::string textRulesVersion();

// Whether `utf8` (valid UTF-8) holds nothing but white space.
bool isBlank(std::string_view utf8);

// Whether `utf8` (valid UTF-8) holds a letter or a digit.
bool hasLetterOrDigit(std::string_view utf8);

// Splits text into words by the Unicode word rules (dictionary-based for
// Chinese and Japanese); spaces and punctuation are not words. Not
// thread-safe: one per thread.
class WordBreaker {
 public:
  WordBreaker();
  ~WordBreaker();
  WordBreaker(const WordBreaker&) = delete;
  WordBreaker& operator=(const WordBreaker&) = delete;

  // The words of `utf8` (valid UTF-8), in order.
  std::vector<ByteRange> words(std::string_view utf8);

 private:
  struct Iterator;
  std::unique_ptr<Iterator> iterator_;
  std::u16string wide_;
  std::vector<uint32_t> offsets_;
};

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_TEXT_MATCH_H_
