#include "speech/sounds_like.h"

#include <algorithm>
#include <array>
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
  // The cost of the query's first i phones against a stretch ending here,
  // starting anywhere (Sellers' algorithm).
  std::array<int, kLongestSoundsLikeQuery + 1> start{};
  for (size_t i = 1; i <= m; ++i) start[i] = start[i - 1] + c.indel[byteOf(query_[i - 1])];
  std::array<int, kLongestSoundsLikeQuery + 1> column = start;
  // Rows past `last` hold more than allowed(), and only grow along any
  // path, so a column is worked out only one row past the previous one's
  // last useful row (Ukkonen's cut-off); rows below keep values that are
  // too large either way.
  auto last_useful = [&] {
    size_t last = 0;
    for (size_t i = 1; i <= m; ++i) {
      if (column[i] <= allowed_) last = i;
    }
    return last;
  };
  size_t last = last_useful();
  for (size_t j = 0; j < phones.size(); ++j) {
    const uint8_t t = byteOf(phones[j]);
    if (phones[j] == kPhoneBreak) {
      column = start;
      last = last_useful();
      continue;
    }
    const auto& substitute = c.substitute[t];
    const int skip_text = c.indel[t];
    const size_t rows = std::min(m, last + 1);
    int diagonal = column[0];  // the previous column's row i - 1
    column[0] = 0;
    size_t new_last = 0;
    for (size_t i = 1; i <= rows; ++i) {
      const uint8_t q = byteOf(query_[i - 1]);
      const int best = std::min({diagonal + substitute[q], column[i] + skip_text,
                                 column[i - 1] + c.indel[q]});
      diagonal = column[i];
      column[i] = best;
      if (best <= allowed_) new_last = i;
    }
    if (rows < m) column[rows + 1] = std::max(column[rows + 1], allowed_ + 1);
    last = new_last;
    if (last == m) ends.push_back(j + 1);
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

}  // namespace colloquo
