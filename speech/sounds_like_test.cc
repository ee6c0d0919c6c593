#include "speech/sounds_like.h"

#include <algorithm>
#include <string>
#include <string_view>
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
      "drill D R IH L\n"
      "oliver AA L AH V ER\n"
      "or AO R\n"
      "lever L EH V ER\n"
      "over OW V ER\n"
      "quarterly K W AO R T ER L IY\n"
      "orderly AO R D ER L IY\n"
      "payment P EY M AH N T\n"
      "page P EY JH\n"
      "change CH EY N JH\n");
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
      {{"payment", "page"}, {"payment", "change"}, false},
      // Names and phrases as the recognizer wrote them in spoken talks.
      {{"oliver"}, {"or", "lever"}, true},
      {{"oliver"}, {"over"}, false},  // the letters, one syllable short
      {{"quarterly", "budget", "review"}, {"orderly", "budget", "review"}, true},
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

// What a one-phone change costs, in quarter steps: the closer two phones
// sound, the less.
TEST(SoundsLike, ChangesCostLessTheMoreAlikeThePhonesSound) {
  const struct {
    Phones query;
    Phones written;
    int distance;
  } kCases[] = {
      {{"T", "IY"}, {"T", "IY"}, 0},
      {{"T", "IY"}, {"D", "IY"}, 1},   // voicing alone
      {{"T", "IY"}, {"T", "IH"}, 1},   // neighbouring vowels
      {{"M", "IY"}, {"N", "IY"}, 2},   // one manner, another place
      {{"T", "IY"}, {"T", "AA"}, 2},   // vowels apart
      {{"T", "IY"}, {"TH", "IY"}, 3},  // a stop for the fricative beside it
      {{"T", "IY"}, {"M", "IY"}, 4},
      {{"T", "IY"}, {"T", "IY", "HH"}, 2},  // a weak phone put in
      {{"T", "IY"}, {"T"}, 4},              // a strong one left out
      {{"T", "IY"}, {"T", "IY", "XX"}, 4},  // a word nobody can say
  };
  for (const auto& c : kCases) {
    const SoundsLikeMatcher matcher({phoneBytes(c.query)});
    EXPECT_EQ(matcher.distance(phoneBytes(c.written)), c.distance)
        << c.written.front() << " " << c.written.back();
  }
}

TEST(SoundsLike, MatchesDoNotCrossABreak) {
  const SoundsLikeMatcher matcher(saidWords({"budget", "review"}));
  const std::string apart = said({"budget"}) + std::string(1, kPhoneBreak) + said({"review"});
  EXPECT_TRUE(matcher.matchEnds(apart).empty());
  EXPECT_FALSE(matcher.matchEnds(said({"budget", "review"})).empty());
  EXPECT_EQ(phoneBytes({"M", "XX"}), std::string("\x16") + kUnsayable);
}

// The quick forms agree with distance() and soundsLike() worked out on each
// stretch anew. matchEnds (the query's longest word found first, by an
// automaton over capped columns, started afresh when its states grow many,
// or in pieces when the word is long; then the whole query aligned around
// it) gives every end of a stretch that sounds like the query, and only
// ends of stretches within the distance: for a query of one word the two
// are the same. GrowingStretch agrees with every stretch ending at the end.
// Pseudo-random phone runs with breaks and unsayable words, copies of the
// query changed mostly into phones that sound alike, for queries of one
// word and of several, short and long.
TEST(SoundsLike, QuickFormsAgreeWithTheDistanceOfEachStretch) {
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % below;
  };
  // Phones that sound alike, so that a changed copy of the query costs a
  // little, in many ways, and its columns take many values.
  const std::string kAlike[] = {phoneBytes({"AA", "AO", "AH", "OW", "UW", "IY", "IH", "EY"}),
                                phoneBytes({"T", "D", "P", "B", "K", "G", "CH"}),
                                phoneBytes({"S", "Z", "F", "V", "TH", "DH", "SH"}),
                                phoneBytes({"M", "N", "NG", "L", "R", "W", "Y"})};
  auto alike = [&](char p) {
    for (const std::string& group : kAlike) {
      if (group.find(p) != std::string::npos) return group[next(group.size())];
    }
    return p;
  };
  const std::string kWeak = phoneBytes({"HH", "R", "L", "W", "Y", "AH", "IH"});
  auto phone = [&next] {
    const uint32_t pick = next(48);
    if (pick == 40) return kPhoneBreak;
    if (pick == 41) return kUnsayable;
    return static_cast<char>(1 + pick % 39);
  };
  const struct {
    size_t phones;
    uint32_t words;  // about one word in this many phones; 0: one word
  } kQueries[] = {{1, 0},  {3, 0},  {6, 0},  {12, 0}, {24, 0},  {40, 0}, {64, 0}, {3, 2},
                  {6, 3},  {12, 4}, {18, 6}, {24, 5}, {30, 12}, {40, 4}, {64, 5}, {64, 20}};
  for (const auto& q : kQueries) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < q.phones; ++i) {
      if (i > 0 && q.words > 0 && next(q.words) == 0) words.emplace_back();
      words.back() += static_cast<char>(1 + next(39));
    }
    const std::string label =
        "query of " + std::to_string(q.phones) + " in " + std::to_string(words.size());
    const SoundsLikeMatcher matcher(words);
    std::string text;
    // Mostly the query itself, a little changed (every other copy less, one
    // not at all), so that matches are many.
    for (int copy = 0; copy < 8; ++copy) {
      for (const std::string& word : words) {
        for (char p : word) {
          const uint32_t change = copy == 1 ? 10 : next(copy % 2 == 0 ? 10 : 40);
          // Weak phones put in, as many as a match may have.
          if (copy % 4 == 3 && next(3) == 0) text += kWeak[next(kWeak.size())];
          text += change < 2 ? phone() : change < 4 ? alike(p) : p;
        }
      }
      for (uint32_t noise = next(12); noise > 0; --noise) text += phone();
    }
    std::vector<size_t> close_ends;  // a stretch within the distance ends there
    std::vector<size_t> sounding_ends;  // one that sounds like the query does
    for (size_t end = 1; end <= text.size(); ++end) {
      if (text[end - 1] == kPhoneBreak) continue;
      bool close = matcher.distance("") <= matcher.allowed();
      bool sounds = false;
      for (size_t begin = end; begin-- > 0 && text[begin] != kPhoneBreak;) {
        const std::string_view stretch = std::string_view(text).substr(begin, end - begin);
        if (matcher.distance(stretch) > matcher.allowed()) continue;
        close = true;
        sounds = sounds || matcher.soundsLike(stretch);
      }
      if (close) close_ends.push_back(end);
      if (sounds) sounding_ends.push_back(end);
    }
    const std::vector<size_t> ends = matcher.matchEnds(text);
    EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end())) << label;
    EXPECT_TRUE(std::adjacent_find(ends.begin(), ends.end()) == ends.end()) << label;
    EXPECT_TRUE(std::includes(close_ends.begin(), close_ends.end(), ends.begin(), ends.end()))
        << label << ": an end of no stretch within the distance";
    EXPECT_TRUE(std::includes(ends.begin(), ends.end(), sounding_ends.begin(),
                              sounding_ends.end()))
        << label << ": a stretch that sounds like the query is lost";
    EXPECT_FALSE(sounding_ends.empty()) << label;
    if (words.size() == 1) {
      EXPECT_EQ(ends, close_ends) << label;
    }
    // The same again after this thread scanned for another query.
    EXPECT_FALSE(SoundsLikeMatcher({words.front()}).matchEnds(text).empty());
    EXPECT_EQ(matcher.matchEnds(text), ends) << label;

    const std::string_view tail =
        std::string_view(text).substr(text.size() - std::min<size_t>(text.size(), 150));
    SoundsLikeMatcher::GrowingStretch stretch(matcher);
    for (size_t begin = tail.size(); begin-- > 0;) {
      stretch.prepend(tail[begin]);
      const int distance = matcher.distance(tail.substr(begin));
      ASSERT_EQ(stretch.distance(), distance) << label << ", from " << begin;
      if (stretch.outOfReach()) {
        EXPECT_GT(distance, matcher.allowed());
      }
    }
  }
}

}  // namespace
}  // namespace colloquo
