#include "speech/sounds_like.h"

#include <algorithm>
#include <array>
#include <atomic>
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

// Matchers made so far: each query's serial number.
std::atomic<uint64_t> queries_made{0};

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

// The longest word scanned for whole; a longer one is scanned for in
// pieces of about this many phones. (The states of a longer one's automaton
// are many, and each worker would build them.)
constexpr size_t kPiecePhones = 10;

SoundsLikeMatcher::SoundsLikeMatcher(const std::vector<std::string>& words)
    : serial_(++queries_made) {
  std::vector<size_t> word_begins;
  for (size_t w = 0; w < words.size(); ++w) {
    if (words[w].empty()) continue;
    const size_t room = kLongestSoundsLikeQuery - query_.size();
    const std::string phones = words[w].substr(0, room);
    word_begins.push_back(query_.size());
    query_ += phones;
    word_of_.insert(word_of_.end(), phones.size(), word_allowed_.size());
    word_allowed_.push_back(static_cast<int>(phones.size()) * kAllowedEighths / 8);
  }
  allowed_ = static_cast<int>(query_.size()) * kAllowedEighths / 8;
  const size_t m = query_.size();
  if (m == 0) return;
  // The word scanned for: the one of most phones, the least often close to
  // a stretch of talk by chance.
  size_t chosen = 0;
  word_begins.push_back(m);
  for (size_t w = 1; w + 1 < word_begins.size(); ++w) {
    if (word_begins[w + 1] - word_begins[w] > word_begins[chosen + 1] - word_begins[chosen]) {
      chosen = w;
    }
  }
  const size_t begin = word_begins[chosen];
  const size_t length = word_begins[chosen + 1] - begin;
  const int allowed = word_allowed_[chosen];
  checked_ = begin != 0 || length != m || allowed != allowed_;
  // A long word is scanned for in pieces, whose allowances, each one more,
  // add up to more than the word's: its alignment has one piece within its
  // own.
  const size_t count = (length + kPiecePhones - 1) / kPiecePhones;
  const Costs& c = costs();
  for (size_t k = 0; k < count; ++k) {
    Piece piece{begin + length * k / count, begin + length * (k + 1) / count, 0};
    const size_t share =
        (static_cast<size_t>(allowed + 1) * (piece.end - piece.begin) + length - 1) / length;
    piece.allowed = static_cast<int>(share) - 1;
    // A piece left out entirely would be found everywhere, and nowhere at
    // the start of a run: the word is then scanned for whole.
    int left_out = 0;
    for (size_t i = piece.begin; i < piece.end; ++i) left_out += c.indel[byteOf(query_[i])];
    if (left_out <= piece.allowed) {
      pieces_.assign(1, Piece{begin, begin + length, allowed});
      break;
    }
    pieces_.push_back(piece);
  }
  checked_ = checked_ || pieces_.size() > 1;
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

namespace {

// Text bytes as the automata read them: a phone's byte, or 0 for a byte that
// is no phone (kUnsayable and the like, which cost the same against
// anything). Breaks are dealt with before.
constexpr size_t kPhoneClasses = kPhoneCount + 1;
uint8_t phoneClass(char c) { return byteOf(c) < kPhoneClasses ? byteOf(c) : 0; }

// Where stretches within `allowed` of a query end, by Sellers' algorithm:
// one column per phone, row i the cost of the query's first i phones
// against a stretch ending here and starting anywhere. A cell is never
// below the cell it comes from, so every value above `allowed` is kept as
// allowed + 1 without changing which cells are within it. The columns then
// take few distinct values, and each is made into a state whose successor
// for each phone is worked out once (Ukkonen's automaton, built as the scan
// meets its states): once built, the scan is one table look-up a phone.
class ColumnAutomaton {
 public:
  ColumnAutomaton(std::string_view query, int allowed)
      : query_(query), over_(static_cast<uint8_t>(std::min(allowed + 1, 255))) {
    const Costs& c = costs();
    start_.assign(query_.size() + 1, '\0');
    int cost = 0;
    for (size_t i = 1; i <= query_.size(); ++i) {
      cost += c.indel[byteOf(query_[i - 1])];
      start_[i] = static_cast<char>(capped(cost));
    }
    restart();
  }

  // A state and whether a stretch within the allowance ends in it, as one
  // number: the state times two, plus one if so.
  using Step = int32_t;
  static Step state(Step step) { return step >> 1; }
  static bool within(Step step) { return (step & 1) != 0; }

  // The state of the column before any phone: a stretch may start anywhere.
  static constexpr int32_t kStart = 0;

  // The step from state `at` on phone class `t`.
  Step next(int32_t at, uint8_t t) {
    const Step known = table_[static_cast<size_t>(at) * kPhoneClasses + t];
    return known >= 0 ? known : add(at, t);
  }

 private:
  static constexpr size_t kMostStates = 4096;

  uint8_t capped(int value) const { return static_cast<uint8_t>(std::min<int>(value, over_)); }

  void restart() {
    columns_.clear();
    table_.clear();
    ids_.clear();
    find(start_);
  }

  // The step from `at` on `t`, worked out and kept.
  Step add(int32_t at, uint8_t t) {
    const Costs& c = costs();
    const auto& substitute = c.substitute[t];
    const std::string& column = columns_[static_cast<size_t>(at)];
    next_.resize(column.size());
    next_[0] = 0;
    for (size_t i = 1; i < column.size(); ++i) {
      const uint8_t q = byteOf(query_[i - 1]);
      next_[i] = static_cast<char>(capped(std::min({static_cast<uint8_t>(column[i - 1]) +
                                                        substitute[q],
                                                    static_cast<uint8_t>(column[i]) + c.indel[t],
                                                    static_cast<uint8_t>(next_[i - 1]) +
                                                        c.indel[q]})));
    }
    if (columns_.size() >= kMostStates) {
      // A long query's states are many: the table starts again from the
      // state reached rather than keep them all.
      restart();
      return find(next_);
    }
    const Step step = find(next_);
    table_[static_cast<size_t>(at) * kPhoneClasses + t] = step;
    return step;
  }

  // The step into the state of `column`, added if new with its steps still
  // unknown (-1).
  Step find(const std::string& column) {
    auto [it, added] = ids_.try_emplace(column, static_cast<int32_t>(columns_.size()));
    if (added) {
      columns_.push_back(column);
      table_.resize(table_.size() + kPhoneClasses, -1);
    }
    return it->second * 2 + (static_cast<uint8_t>(column.back()) < over_ ? 1 : 0);
  }

  std::string query_;
  uint8_t over_;
  std::string start_;
  std::string next_;
  std::vector<std::string> columns_;
  std::vector<Step> table_;  // kPhoneClasses steps a state
  std::unordered_map<std::string, int32_t> ids_;
};

// The automata of the last query this thread scanned for: a search scans
// many transcripts for one query, and building the states again for each
// would cost more than scanning. Kept per thread, so that workers never
// wait for each other; results do not depend on what is kept.
struct KeptAutomata {
  uint64_t query = 0;
  std::vector<ColumnAutomaton> automata;
};
thread_local KeptAutomata kept;

// Ends of the stretches of phones[from, to) within `allowed` of `query`,
// appended to `ends`: Sellers' columns worked out only down to the last row
// that can still be within reach (rows below one out of reach, in a column
// whose cells further down were all out of reach, are out of reach too).
void alignEnds(std::string_view query, int allowed, std::string_view phones, size_t from,
               size_t to, std::vector<int>& column, std::vector<size_t>& ends) {
  const Costs& c = costs();
  const size_t m = query.size();
  column.assign(m + 1, 0);
  size_t top = 0;  // the last row within reach; rows below it are not
  auto restart = [&] {
    top = 0;
    for (size_t i = 1; i <= m; ++i) {
      column[i] = column[i - 1] + c.indel[byteOf(query[i - 1])];
      if (column[i] <= allowed) top = i;
    }
  };
  restart();
  for (size_t j = from; j < to; ++j) {
    if (phones[j] == kPhoneBreak) {
      restart();
      continue;
    }
    const uint8_t t = byteOf(phones[j]);
    const auto& substitute = c.substitute[t];
    int diagonal = column[0];
    size_t new_top = 0;
    for (size_t i = 1; i <= m; ++i) {
      const int before = i <= top ? column[i] : allowed + 1;
      const uint8_t q = byteOf(query[i - 1]);
      column[i] = std::min({diagonal + substitute[q], before + c.indel[t],
                            column[i - 1] + c.indel[q]});
      diagonal = before;
      if (column[i] <= allowed) {
        new_top = i;
      } else if (i > top) {
        break;
      }
    }
    top = new_top;
    if (top == m) ends.push_back(j + 1);
  }
}

}  // namespace

std::vector<size_t> SoundsLikeMatcher::matchEnds(std::string_view phones) const {
  std::vector<size_t> ends;
  if (query_.empty()) return ends;
  if (kept.query != serial_) {
    kept.automata.clear();
    for (const Piece& piece : pieces_) {
      kept.automata.emplace_back(
          std::string_view(query_).substr(piece.begin, piece.end - piece.begin), piece.allowed);
    }
    kept.query = serial_;
  }
  // Calls found(p, end) for each end of a stretch within piece p's
  // allowance, piece by piece.
  auto scan = [&](auto&& found) {
    for (size_t p = 0; p < pieces_.size(); ++p) {
      ColumnAutomaton& automaton = kept.automata[p];
      int32_t at = ColumnAutomaton::kStart;
      for (size_t j = 0; j < phones.size(); ++j) {
        if (phones[j] == kPhoneBreak) {
          at = ColumnAutomaton::kStart;
          continue;
        }
        const ColumnAutomaton::Step step = automaton.next(at, phoneClass(phones[j]));
        at = ColumnAutomaton::state(step);
        if (ColumnAutomaton::within(step)) found(p, j + 1);
      }
    }
  };
  if (!checked_) {
    scan([&ends](size_t, size_t end) { ends.push_back(end); });
    return ends;
  }
  // The whole query is aligned only around the places where a piece was
  // found. Each phone put in costs at least the least a phone costs put in
  // (a half), so a match is at most this much longer than the query:
  const std::array<uint8_t, 256>& indel = costs().indel;
  const size_t slack =
      static_cast<size_t>(allowed_) / *std::min_element(indel.begin(), indel.end());
  std::vector<std::pair<size_t, size_t>> windows;  // [from, to): phones to align
  scan([&](size_t p, size_t end) {
    // The piece's part of a match ends here; the match, before or after.
    const size_t before = pieces_[p].end + slack;
    const size_t after = query_.size() - pieces_[p].end + slack;
    windows.emplace_back(end > before ? end - before : 0, std::min(phones.size(), end + after));
  });
  std::sort(windows.begin(), windows.end());
  std::vector<int> column;
  for (size_t w = 0; w < windows.size();) {
    // Overlapping windows are aligned as one: the stretches that start in
    // the earlier one are within the distance or not all the same.
    const size_t from = windows[w].first;
    size_t to = windows[w].second;
    for (++w; w < windows.size() && windows[w].first <= to; ++w) {
      to = std::max(to, windows[w].second);
    }
    alignEnds(query_, allowed_, phones, from, to, column, ends);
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
