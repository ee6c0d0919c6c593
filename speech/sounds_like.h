// Finding what sounds like a phrase in a run of phones: the recognizer often
// writes a word that sounds like the one said ("moderate" for "Margaret"),
// and a search by sound still finds it.
//
// Phones are kept as bytes (one per phone of the model's set), so that a
// transcript's phones can be stored and scanned like text. Two phone
// sequences are compared by an edit distance, in quarter steps, whose costs
// follow how alike two phones sound: a phone for one that differs only in
// voicing ("D" for "T") or a neighbouring vowel ("IH" for "IY") costs a
// quarter, one of the same manner made elsewhere ("M" for "N", "F" for "S")
// or another vowel a half, a stop for the fricative or affricate made at
// about the same place ("T" for "TH") three quarters; a weak phone ("HH",
// "R", "L", "W", "Y", "AH", "IH") left out or put in costs a half, and
// anything else a whole step. A sequence sounds like the query when its
// distance is at most 9/32 of a step for each of the query's phones, and
// each word of the query, aligned, is within that share of its own length:
// so "forty three" does not sound like "forty two", though most of it does.
#ifndef COLLOQUO_SPEECH_SOUNDS_LIKE_H_
#define COLLOQUO_SPEECH_SOUNDS_LIKE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "speech/pronunciation.h"

namespace colloquo {

// Bytes that are no phone: a word nobody knows how to say, and the break
// between runs that a match must not cross.
inline constexpr char kUnsayable = '\xFE';
inline constexpr char kPhoneBreak = '\xFF';

// `phones` as bytes; a phone outside the model's set becomes kUnsayable.
std::string phoneBytes(const Phones& phones);

// The longest query compared by sound, in phones.
inline constexpr size_t kLongestSoundsLikeQuery = 64;

class SoundsLikeMatcher {
 public:
  // `words` are the query's words as phone bytes, 1 to
  // kLongestSoundsLikeQuery phones in all.
  explicit SoundsLikeMatcher(const std::vector<std::string>& words);

  // The distance (in quarter steps) allowed for a match.
  int allowed() const { return allowed_; }

  // Where stretches of `phones` that sound like the query may end (one past
  // the last phone), in order: the end of every stretch for which
  // soundsLike() holds is among them, and each is the end of a stretch
  // whose distance from the query is at most allowed() (for a query of one
  // word, the two are the same). Stretches never cross kPhoneBreak. The
  // query's longest word is found first, and the whole query aligned only
  // around it; a worker thread keeps what it learned about the query for
  // the next call, so a search scans many transcripts for the cost of one.
  std::vector<size_t> matchEnds(std::string_view phones) const;

  // The distance from the query to all of `phones`, in quarter steps.
  int distance(std::string_view phones) const;

  // Whether all of `phones` sounds like the query: the distance is allowed
  // and no word of the query is much further from its part than the rest.
  bool soundsLike(std::string_view phones) const;

  // distance() of a stretch that grows at its front one phone at a time:
  // one column of the alignment per phone added, where distance() would
  // work out the whole stretch again each time. (The distance of two
  // sequences is that of the two read backwards, so the query is aligned
  // from its end.)
  class GrowingStretch {
   public:
    explicit GrowingStretch(const SoundsLikeMatcher& matcher);
    // Puts `phone` in front of the stretch.
    void prepend(char phone);
    // distance() of the stretch as it now is.
    int distance() const { return column_[size_]; }
    // Whether the stretch, and any made from it by adding phones in front,
    // is further than allowed() from the query: each alignment of it costs
    // more already, and costs never fall.
    bool outOfReach() const;

   private:
    const SoundsLikeMatcher& matcher_;
    size_t size_;
    std::array<int, kLongestSoundsLikeQuery + 1> column_{};
  };

 private:
  // A stretch of the query scanned for on its own, with its own allowance.
  struct Piece {
    size_t begin;
    size_t end;
    int allowed;
  };

  uint64_t serial_;  // tells this query's scanning automata from others'
  std::string query_;
  std::vector<Piece> pieces_;  // of the word scanned for
  bool checked_ = false;       // whether stretches found are aligned again
  std::vector<size_t> word_of_;  // the query word each phone belongs to
  std::vector<int> word_allowed_;
  int allowed_ = 0;
};

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_SOUNDS_LIKE_H_
