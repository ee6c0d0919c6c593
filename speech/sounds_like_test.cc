#include "speech/sounds_like.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/pronunciation.h"

namespace colloquo {
namespace {

// A few words in the model's dictionary form.
const PronunciationDictionary& dictionary() {
  static const PronunciationDictionary words = PronunciationDictionary::parse(
      "margaret M AA R G ER IH T\n"
      "moderate M AA D ER EY T\n"
      "more M AO R\n"
      "get G EH T\n"
      "it IH T\n"
      "garage G ER AA ZH\n"
      "great G R EY T\n"
      "cat K AE T\n"
      "act AE K T\n"
      "cut K AH T\n"
      "budget B AH JH IH T\n"
      "fudge F AH JH\n"
      "review R IY V Y UW\n"
      "the DH AH\n"
      "of AH V\n"
      "forty F AO R T IY\n"
      "four F AO R\n"
      "tea T IY\n"
      "fourteen F AO R T IY N\n"
      "three TH R IY\n"
      "two T UW\n"
      "fire F AY ER\n"
      "flood F L AH D\n"
      "drill D R IH L\n");
  return words;
}

std::vector<std::string> saidWords(const std::vector<std::string>& words) {
  std::vector<std::string> phones;
  for (const std::string& word : words) phones.push_back(phoneBytes(wordPhones(dictionary(), word)));
  return phones;
}

std::string said(const std::vector<std::string>& words) {
  std::string phones;
  for (const std::string& word : saidWords(words)) phones += word;
  return phones;
}

// What the recognizer wrote for what was said: a misheard name or number is
// close; words that merely share letters are not.
TEST(SoundsLike, CloseSoundsMatchAndSharedLettersDoNot) {
  const struct {
    std::vector<std::string> query;
    std::vector<std::string> written;
    bool close;
  } kCases[] = {
      {{"margaret"}, {"margaret"}, true},
      {{"margaret"}, {"moderate"}, true},
      {{"budget", "review"}, {"fudge", "it", "review"}, true},
      {{"forty"}, {"four", "tea"}, true},
      {{"margaret"}, {"garage"}, false},  // the same letters, another sound
      {{"margaret"}, {"great"}, false},
      {{"cat"}, {"act"}, false},
      {{"cat"}, {"cut"}, true},  // one vowel for another, in a short word
      {{"budget", "review"}, {"the", "review"}, false},
      {{"forty"}, {"fourteen"}, true},  // a whole extra phone or two stays close
      {{"forty"}, {"of"}, false},
      // Close as a whole, but one word is another word.
      {{"forty", "three"}, {"forty", "two"}, false},
      {{"fire", "drill"}, {"flood", "drill"}, false},
  };
  for (const auto& c : kCases) {
    const SoundsLikeMatcher matcher(saidWords(c.query));
    const std::string written = said(c.written);
    EXPECT_EQ(matcher.soundsLike(written), c.close)
        << c.query.front() << " / " << c.written.front() << ": " << matcher.distance(written)
        << " of " << matcher.allowed();
    // Found inside a longer run too, ending where the written words end.
    const std::string run = said({"the"}) + written + said({"of", "the"});
    const std::vector<size_t> ends = matcher.matchEnds(run);
    bool ends_there = false;
    for (size_t end : ends) ends_there = ends_there || end == said({"the"}).size() + written.size();
    if (c.close) {
      EXPECT_LE(matcher.distance(written), matcher.allowed());
      EXPECT_TRUE(ends_there) << c.query.front() << " in a run";
    }
  }
}

TEST(SoundsLike, MatchesDoNotCrossABreak) {
  const SoundsLikeMatcher matcher(saidWords({"budget", "review"}));
  const std::string apart = said({"budget"}) + std::string(1, kPhoneBreak) + said({"review"});
  EXPECT_TRUE(matcher.matchEnds(apart).empty());
  EXPECT_FALSE(matcher.matchEnds(said({"budget", "review"})).empty());
  EXPECT_EQ(phoneBytes({"M", "XX"}), std::string("\x16") + kUnsayable);
}

}  // namespace
}  // namespace colloquo
