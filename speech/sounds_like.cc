#include "speech/sounds_like.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>

namespace colloquo {
namespace {

// The model's phones in the order of their byte values (1 to 39), with how
// and where each is made: the features that tell how alike two sound.
enum class Manner { vowel, stop, fricative, affricate, nasal, liquid, glide };
enum class Place { none, lips, teeth, gums, palate, velum, throat };
struct PhoneInfo {
  std::string_view name;
  Manner manner;
  Place place;  // of a consonant; rounding lips for "W"
  bool voiced;
  bool weak;  // often dropped or added by the recognizer
};
constexpr Manner kVowel = Manner::vowel;
constexpr PhoneInfo kPhones[] = {
    {"AA", kVowel, Place::none, true, false},
    {"AE", kVowel, Place::none, true, false},
    {"AH", kVowel, Place::none, true, true},
    {"AO", kVowel, Place::none, true, false},
    {"AW", kVowel, Place::none, true, false},
    {"AY", kVowel, Place::none, true, false},
    {"B", Manner::stop, Place::lips, true, false},
    {"CH", Manner::affricate, Place::palate, false, false},
    {"D", Manner::stop, Place::gums, true, false},
    {"DH", Manner::fricative, Place::teeth, true, false},
    {"EH", kVowel, Place::none, true, false},
    {"ER", kVowel, Place::none, true, false},
    {"EY", kVowel, Place::none, true, false},
    {"F", Manner::fricative, Place::lips, false, false},
    {"G", Manner::stop, Place::velum, true, false},
    {"HH", Manner::fricative, Place::throat, false, true},
    {"IH", kVowel, Place::none, true, true},
    {"IY", kVowel, Place::none, true, false},
    {"JH", Manner::affricate, Place::palate, true, false},
    {"K", Manner::stop, Place::velum, false, false},
    {"L", Manner::liquid, Place::gums, true, true},
    {"M", Manner::nasal, Place::lips, true, false},
    {"N", Manner::nasal, Place::gums, true, false},
    {"NG", Manner::nasal, Place::velum, true, false},
    {"OW", kVowel, Place::none, true, false},
    {"OY", kVowel, Place::none, true, false},
    {"P", Manner::stop, Place::lips, false, false},
    {"R", Manner::liquid, Place::palate, true, true},
    {"S", Manner::fricative, Place::gums, false, false},
    {"SH", Manner::fricative, Place::palate, false, false},
    {"T", Manner::stop, Place::gums, false, false},
    {"TH", Manner::fricative, Place::teeth, false, false},
    {"UH", kVowel, Place::none, true, false},
    {"UW", kVowel, Place::none, true, false},
    {"V", Manner::fricative, Place::lips, true, false},
    {"W", Manner::glide, Place::lips, true, true},
    {"Y", Manner::glide, Place::palate, true, true},
    {"Z", Manner::fricative, Place::gums, true, false},
    {"ZH", Manner::fricative, Place::palate, true, false},
};
constexpr size_t kPhoneCount = sizeof kPhones / sizeof kPhones[0];

// Vowels side by side in the vowel chart, a diphthong and the vowel it
// starts from, and the neutral "AH" with the short vowels it stands for
// when unstressed: the vowels a recognizer mixes up most.
constexpr std::string_view kNeighbourVowels[][2] = {
    {"IY", "IH"}, {"IH", "EH"}, {"EH", "AE"}, {"EY", "EH"}, {"EY", "IY"}, {"AA", "AO"},
    {"AO", "OW"}, {"UH", "UW"}, {"OW", "UW"}, {"AY", "AA"}, {"AW", "AA"}, {"OY", "AO"},
    {"AH", "IH"}, {"AH", "ER"}, {"AH", "AA"}, {"AH", "UH"}};

// A vowel and the consonant that is its short form ("ER" and "R").
constexpr std::string_view kVowelConsonants[][2] = {{"ER", "R"}, {"IY", "Y"}, {"UW", "W"}};

template <size_t N>
bool pairIn(std::string_view a, std::string_view b, const std::string_view (&pairs)[N][2]) {
  for (const auto& pair : pairs) {
    if ((pair[0] == a && pair[1] == b) || (pair[0] == b && pair[1] == a)) return true;
  }
  return false;
}

// Places next to each other, where a stop and a fricative sound alike.
bool nearPlaces(Place a, Place b) {
  return a == b || (a == Place::teeth && b == Place::gums) ||
         (a == Place::gums && b == Place::teeth) || (a == Place::gums && b == Place::palate) ||
         (a == Place::palate && b == Place::gums);
}

bool obstruent(Manner m) {
  return m == Manner::stop || m == Manner::fricative || m == Manner::affricate;
}

bool approximant(Manner m) { return m == Manner::liquid || m == Manner::glide; }

// The cost of hearing phone `b` where `a` was said, in quarters of a step.
int substitution(const PhoneInfo& a, const PhoneInfo& b) {
  if (a.name == b.name) return 0;
  if (a.manner == Manner::vowel && b.manner == Manner::vowel) {
    return pairIn(a.name, b.name, kNeighbourVowels) ? 1 : 2;
  }
  if (pairIn(a.name, b.name, kVowelConsonants)) return 2;
  if (a.manner == Manner::vowel || b.manner == Manner::vowel) return 4;
  if (a.manner == b.manner) {
    if (a.place == b.place) return 1;  // voicing alone
    return a.voiced == b.voiced ? 2 : 3;
  }
  if (approximant(a.manner) && approximant(b.manner)) return 2;  // "R" and "W"
  // A fricative and the affricate made with it ("SH" in "CH").
  if ((a.manner == Manner::fricative && b.manner == Manner::affricate) ||
      (a.manner == Manner::affricate && b.manner == Manner::fricative)) {
    return a.place == b.place ? 2 : 3;
  }
  // A stop and a fricative or affricate made at about the same place.
  if (obstruent(a.manner) && obstruent(b.manner) && nearPlaces(a.place, b.place)) return 3;
  return 4;
}

// Costs in quarters of a step, by phone byte; a byte that is no phone
// (kUnsayable) costs a whole step against anything.
struct Costs {
  std::array<std::array<uint8_t, 256>, 256> substitute;
  std::array<uint8_t, 256> indel;
};

const Costs& costs() {
  static const Costs table = [] {
    Costs c;
    for (auto& row : c.substitute) row.fill(4);
    c.indel.fill(4);
    for (size_t a = 0; a < kPhoneCount; ++a) {
      c.indel[a + 1] = kPhones[a].weak ? 2 : 4;
      for (size_t b = 0; b < kPhoneCount; ++b) {
        c.substitute[a + 1][b + 1] = static_cast<uint8_t>(substitution(kPhones[a], kPhones[b]));
      }
    }
    return c;
  }();
  return table;
}

uint8_t byteOf(char c) { return static_cast<uint8_t>(c); }

}  // namespace

std::string phoneBytes(const Phones& phones) {
  std::string bytes;
  for (const std::string& phone : phones) {
    char byte = kUnsayable;
    for (size_t i = 0; i < kPhoneCount; ++i) {
      if (kPhones[i].name == phone) byte = static_cast<char>(i + 1);
    }
    bytes += byte;
  }
  return bytes;
}

// The share of its phones (in quarter steps, over 8) by which a query or one
// of its words may differ, 9/32 of a step a phone: chosen on the development
// set of bench/sounds_like_bench.sh, checked on its held-out set.
constexpr int kAllowedEighths = 9;

SoundsLikeMatcher::SoundsLikeMatcher(const std::vector<std::string>& words) {
  for (size_t w = 0; w < words.size(); ++w) {
    if (words[w].empty()) continue;
    const size_t room = kLongestSoundsLikeQuery - query_.size();
    const std::string phones = words[w].substr(0, room);
    query_ += phones;
    word_of_.insert(word_of_.end(), phones.size(), word_allowed_.size());
    word_allowed_.push_back(static_cast<int>(phones.size()) * kAllowedEighths / 8);
  }
  allowed_ = static_cast<int>(query_.size()) * kAllowedEighths / 8;
}

bool SoundsLikeMatcher::soundsLike(std::string_view phones) const {
  const Costs& c = costs();
  const size_t m = query_.size();
  const size_t n = phones.size();
  if (m == 0) return false;
  // The whole table, to follow the best alignment back.
  std::vector<int> d((m + 1) * (n + 1));
  auto at = [&](size_t i, size_t j) -> int& { return d[i * (n + 1) + j]; };
  for (size_t i = 1; i <= m; ++i) at(i, 0) = at(i - 1, 0) + c.indel[byteOf(query_[i - 1])];
  for (size_t j = 1; j <= n; ++j) at(0, j) = at(0, j - 1) + c.indel[byteOf(phones[j - 1])];
  for (size_t i = 1; i <= m; ++i) {
    const uint8_t q = byteOf(query_[i - 1]);
    for (size_t j = 1; j <= n; ++j) {
      const uint8_t t = byteOf(phones[j - 1]);
      at(i, j) = std::min({at(i - 1, j - 1) + c.substitute[t][q], at(i - 1, j) + c.indel[q],
                           at(i, j - 1) + c.indel[t]});
    }
  }
  if (at(m, n) > allowed_) return false;
  std::vector<int> spent(word_allowed_.size(), 0);
  for (size_t i = m, j = n; i > 0 || j > 0;) {
    const size_t word = word_of_[i > 0 ? i - 1 : 0];
    if (i > 0 && j > 0 &&
        at(i, j) == at(i - 1, j - 1) + c.substitute[byteOf(phones[j - 1])][byteOf(query_[i - 1])]) {
      spent[word] += at(i, j) - at(i - 1, j - 1);
      --i;
      --j;
    } else if (i > 0 && at(i, j) == at(i - 1, j) + c.indel[byteOf(query_[i - 1])]) {
      spent[word] += at(i, j) - at(i - 1, j);
      --i;
    } else {
      spent[word] += at(i, j) - at(i, j - 1);
      --j;
    }
  }
  for (size_t w = 0; w < spent.size(); ++w) {
    if (spent[w] > word_allowed_[w]) return false;
  }
  return true;
}

std::vector<size_t> SoundsLikeMatcher::matchEnds(std::string_view phones) const {
  const Costs& c = costs();
  const size_t m = query_.size();
  std::vector<size_t> ends;
  if (m == 0) return ends;
  // Sellers' algorithm: one column per phone, row i the cost of the query's
  // first i phones against a stretch ending here and starting anywhere. A
  // cell is never below the cell it comes from, so every value above
  // allowed() is kept as allowed() + 1 without changing which cells are
  // within it. The columns then take few distinct values, and each is made
  // into a state whose successor for each phone is worked out once
  // (Ukkonen's automaton, built as the scan meets its states): after the
  // first few hundred phones the scan is one table look-up a phone.
  const uint8_t over = static_cast<uint8_t>(std::min(allowed_ + 1, 255));
  auto capped = [over](int value) { return static_cast<uint8_t>(std::min<int>(value, over)); };
  std::string start(m + 1, '\0');
  int cost = 0;
  for (size_t i = 1; i <= m; ++i) {
    cost += c.indel[byteOf(query_[i - 1])];
    start[i] = static_cast<char>(capped(cost));
  }
  // Each state: its column; its successors, -1 until worked out.
  constexpr int kMostStates = 4096;
  std::vector<std::string> columns;
  std::vector<std::array<int32_t, 256>> successors;
  std::unordered_map<std::string, int32_t> ids;
  auto state = [&](const std::string& column) {
    auto [it, added] = ids.try_emplace(column, static_cast<int32_t>(columns.size()));
    if (added) {
      columns.push_back(column);
      successors.emplace_back().fill(-1);
    }
    return it->second;
  };
  int32_t at = state(start);
  std::string next(m + 1, '\0');
  for (size_t j = 0; j < phones.size(); ++j) {
    const uint8_t t = byteOf(phones[j]);
    if (phones[j] == kPhoneBreak) {
      at = state(start);
      continue;
    }
    int32_t to = successors[static_cast<size_t>(at)][t];
    if (to < 0) {
      const std::string& column = columns[static_cast<size_t>(at)];
      const auto& substitute = c.substitute[t];
      next[0] = 0;
      for (size_t i = 1; i <= m; ++i) {
        const uint8_t q = byteOf(query_[i - 1]);
        next[i] = static_cast<char>(capped(std::min({static_cast<uint8_t>(column[i - 1]) +
                                                         substitute[q],
                                                     static_cast<uint8_t>(column[i]) + c.indel[t],
                                                     static_cast<uint8_t>(next[i - 1]) +
                                                         c.indel[q]})));
      }
      if (columns.size() >= kMostStates) {
        // A long query's states are many: the table starts again from the
        // state reached rather than keep them all.
        columns.clear();
        successors.clear();
        ids.clear();
        to = state(next);
      } else {
        to = state(next);
        successors[static_cast<size_t>(at)][t] = to;
      }
    }
    at = to;
    if (static_cast<uint8_t>(columns[static_cast<size_t>(at)][m]) < over) ends.push_back(j + 1);
  }
  return ends;
}

int SoundsLikeMatcher::distance(std::string_view phones) const {
  const Costs& c = costs();
  const size_t m = query_.size();
  std::vector<int> column(m + 1);
  for (size_t i = 1; i <= m; ++i) column[i] = column[i - 1] + c.indel[byteOf(query_[i - 1])];
  for (char p : phones) {
    const uint8_t t = byteOf(p);
    int diagonal = column[0];
    column[0] += c.indel[t];
    for (size_t i = 1; i <= m; ++i) {
      const uint8_t q = byteOf(query_[i - 1]);
      const int best = std::min({diagonal + c.substitute[t][q], column[i] + c.indel[t],
                                 column[i - 1] + c.indel[q]});
      diagonal = column[i];
      column[i] = best;
    }
  }
  return column[m];
}

SoundsLikeMatcher::GrowingStretch::GrowingStretch(const SoundsLikeMatcher& matcher)
    : matcher_(matcher), size_(matcher.query_.size()) {
  const Costs& c = costs();
  // Row i stands for the query's last i phones.
  for (size_t i = 1; i <= size_; ++i) {
    column_[i] = column_[i - 1] + c.indel[byteOf(matcher_.query_[size_ - i])];
  }
}

void SoundsLikeMatcher::GrowingStretch::prepend(char phone) {
  const Costs& c = costs();
  const uint8_t t = byteOf(phone);
  const auto& substitute = c.substitute[t];
  int diagonal = column_[0];
  column_[0] += c.indel[t];
  for (size_t i = 1; i <= size_; ++i) {
    const uint8_t q = byteOf(matcher_.query_[size_ - i]);
    const int best = std::min({diagonal + substitute[q], column_[i] + c.indel[t],
                               column_[i - 1] + c.indel[q]});
    diagonal = column_[i];
    column_[i] = best;
  }
}

bool SoundsLikeMatcher::GrowingStretch::outOfReach() const {
  return *std::min_element(column_.begin(), column_.begin() + size_ + 1) > matcher_.allowed_;
}

}  // namespace colloquo
