#include "speech/sounds_like.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>

namespace colloquo {
namespace {

// The model's phones in the order of their byte values (1 to 39), each with
// its kind: phones of one kind sound alike.
enum class Kind { vowel, stop, fricative, affricate, nasal, liquid, glide };
struct PhoneInfo {
  std::string_view name;
  Kind kind;
  bool weak;  // often dropped or added by the recognizer
};
constexpr PhoneInfo kPhones[] = {
    {"AA", Kind::vowel, false},     {"AE", Kind::vowel, false},     {"AH", Kind::vowel, true},
    {"AO", Kind::vowel, false},     {"AW", Kind::vowel, false},     {"AY", Kind::vowel, false},
    {"B", Kind::stop, false},       {"CH", Kind::affricate, false}, {"D", Kind::stop, false},
    {"DH", Kind::fricative, false}, {"EH", Kind::vowel, false},     {"ER", Kind::vowel, false},
    {"EY", Kind::vowel, false},     {"F", Kind::fricative, false},  {"G", Kind::stop, false},
    {"HH", Kind::fricative, true},  {"IH", Kind::vowel, true},      {"IY", Kind::vowel, false},
    {"JH", Kind::affricate, false}, {"K", Kind::stop, false},       {"L", Kind::liquid, true},
    {"M", Kind::nasal, false},      {"N", Kind::nasal, false},      {"NG", Kind::nasal, false},
    {"OW", Kind::vowel, false},     {"OY", Kind::vowel, false},     {"P", Kind::stop, false},
    {"R", Kind::liquid, true},      {"S", Kind::fricative, false},  {"SH", Kind::fricative, false},
    {"T", Kind::stop, false},       {"TH", Kind::fricative, false}, {"UH", Kind::vowel, false},
    {"UW", Kind::vowel, false},     {"V", Kind::fricative, false},  {"W", Kind::glide, true},
    {"Y", Kind::glide, true},       {"Z", Kind::fricative, false},  {"ZH", Kind::fricative, false},
};
constexpr size_t kPhoneCount = sizeof kPhones / sizeof kPhones[0];

// Costs in half steps.
struct Costs {
  std::array<std::array<uint8_t, 256>, 256> substitute;
  std::array<uint8_t, 256> indel;
};

const Costs& costs() {
  static const Costs table = [] {
    Costs c;
    for (auto& row : c.substitute) row.fill(2);
    c.indel.fill(2);
    for (size_t a = 0; a < kPhoneCount; ++a) {
      c.indel[a + 1] = kPhones[a].weak ? 1 : 2;
      for (size_t b = 0; b < kPhoneCount; ++b) {
        uint8_t cost = 2;
        if (a == b) {
          cost = 0;
        } else if (kPhones[a].kind == kPhones[b].kind) {
          cost = 1;
        } else if ((kPhones[a].kind == Kind::affricate && kPhones[b].kind == Kind::fricative) ||
                   (kPhones[a].kind == Kind::fricative && kPhones[b].kind == Kind::affricate) ||
                   (kPhones[a].kind == Kind::liquid && kPhones[b].kind == Kind::glide) ||
                   (kPhones[a].kind == Kind::glide && kPhones[b].kind == Kind::liquid)) {
          cost = 1;
        }
        c.substitute[a + 1][b + 1] = cost;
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

// The share of its phones (in half steps, over 8) by which a query or one
// of its words may differ: chosen on bench/sounds_like_bench.sh.
constexpr int kAllowedEighths = 5;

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
