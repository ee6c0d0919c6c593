/*
 * Turns plain text into the two files a speech decoder loads: a trigram model and a list of extra
 * pronunciations. readNotesFile stands apart and only loads and checks one file. writeUserWords
 * drives the rest: it splits the texts with notesSentences, finds phones for the words the
 * dictionary lacks, removes the words that get none, and only then has notesLanguageModel count
 * what is left. That order keeps the model free of words without a pronunciation. The functions
 * share no state between calls.
 */
#include "speech/notes_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/safe_writes.h"
#include "library/utf8.h"
#include "speech/pronunciation.h"

namespace colloquo {
namespace {

// The share of each seen n-gram's count given to what was not seen after
// its history.
constexpr double kDiscount = 0.5;
constexpr const char* kStart = "<s>";
constexpr const char* kEnd = "</s>";

// A dot counts wherever it stands, so "dr. chen" becomes two sentences and no n-gram joins the two
// words.
bool endsSentence(unsigned char c) {
  return c == '\n' || c == '\r' || c == '.' || c == '!' || c == '?' || c == ';' || c == ':';
}

// Letters of any script count as word characters (bytes of multi-byte UTF-8
// sequences included); so do digits, which then drop the word.
bool wordByte(unsigned char c) { return c >= 0x80 || std::isalnum(c); }

// Base-10 logarithm with six decimals: 0.01 becomes "-2.000000". Zero has no logarithm, so -99
// takes its place.
std::string log10Text(double p) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", p > 0 ? std::log10(p) : -99.0);
  return text;
}

}  // namespace

// The file is opened first and then examined through its descriptor, so the checks and the reading
// concern the same file even if the path is replaced meanwhile. An empty file passes every check
// and gives an empty string, not nullopt.
std::optional<std::string> readNotesFile(const std::string& path, const std::string& what,
                                         bool missing_is_silent) {
  auto leave_out = [&](const std::string& why) -> std::optional<std::string> {
    writeStderrLine(what + " " + path + " is left out: " + why + ".");
    return std::nullopt;
  };
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info;
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    // Copied at once, since later library calls may overwrite errno.
    const int error = errno;
    if (error == ENOENT && missing_is_silent) return std::nullopt;
    return leave_out(std::strerror(error));
  }
  // Opening a folder for reading succeeds, so it has to be caught here.
  if (S_ISDIR(info.st_mode)) return leave_out("it is a folder");
  if (!S_ISREG(info.st_mode)) return leave_out("not a regular file");
  const std::string limit = std::to_string(kLargestNotesBytes >> 20) + " MiB";
  // Turns down an oversized file before its contents are read; the check after the loop covers one
  // that grew in between.
  if (static_cast<unsigned long long>(info.st_size) > kLargestNotesBytes)
    return leave_out("larger than " + limit);
  // At most one byte past the limit is read, even when the file grows.
  std::string bytes(kLargestNotesBytes + 1, '\0');
  size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    // A signal interrupted the read before any byte arrived; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return leave_out(std::strerror(errno));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > kLargestNotesBytes) return leave_out("larger than " + limit);
  bytes.resize(used);
  // A NUL byte is valid UTF-8, so the check below would let it through.
  if (std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) return leave_out("binary data");
  if (!isValidUTF8(bytes)) return leave_out("not UTF-8 text");
  return bytes;
}

// One pass over the bytes: marks that end a sentence close the current one, other non-word bytes
// only separate words, so "on-device" gives "on" and "device".
std::vector<std::vector<std::string>> notesSentences(std::string_view text) {
  std::vector<std::vector<std::string>> sentences;
  std::vector<std::string> sentence;
  // Runs of end marks such as "...\n" add no empty sentences. The clear puts the moved-from vector
  // back into a known empty state.
  auto close = [&] {
    if (!sentence.empty()) sentences.push_back(std::move(sentence));
    sentence.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (endsSentence(c)) {
      close();
      ++i;
      continue;
    }
    if (!wordByte(c)) {
      ++i;
      continue;
    }
    // A word: word bytes, with apostrophes only between them ("o'neil",
    // "don't"; a quote mark around a word is not part of it).
    size_t end = i;
    // A digit anywhere drops the whole word, but the scan still runs to its end, so "q3x" leaves
    // no "q" or "x" behind. Its neighbours then become adjacent in the sentence.
    bool digits = false;
    while (end < text.size()) {
      const unsigned char d = static_cast<unsigned char>(text[end]);
      if (wordByte(d)) {
        digits = digits || std::isdigit(d);
        ++end;
      } else if (d == '\'' && end + 1 < text.size() &&
                 wordByte(static_cast<unsigned char>(text[end + 1]))) {
        ++end;
      } else {
        break;
      }
    }
    if (!digits) sentence.push_back(lowercased(std::string(text.substr(i, end - i))));
    // The first byte was a word byte, so end is past i and the loop advances.
    i = end;
  }
  // The last sentence may lack an end mark.
  close();
  return sentences;
}

std::vector<std::string> notesWords(const std::vector<std::vector<std::string>>& sentences) {
  std::vector<std::string> words;
  std::set<std::string> seen;
  for (const auto& sentence : sentences) {
    for (const std::string& word : sentence) {
      if (seen.insert(word).second) words.push_back(word);
    }
  }
  return words;
}

// Counts all n-grams first, then works upwards: p1, then p2 and bow1, then bow2, as each order's
// back-off weights need the finished probabilities of the order below. The sorted maps give the
// same text for the same counts.
std::string notesLanguageModel(const std::vector<std::vector<std::string>>& sentences) {
  using Words2 = std::pair<std::string, std::string>;
  using Words3 = std::tuple<std::string, std::string, std::string>;
  std::map<std::string, double> unigrams;
  std::map<Words2, double> bigrams;
  std::map<Words3, double> trigrams;
  double tokens = 0;
  for (const auto& sentence : sentences) {
    if (sentence.empty()) continue;
    // With a single start mark, a sentence's first word has a bigram but no trigram, hence the i
    // >= 2 below. Starting at 1 keeps "<s>" out of the unigram counts.
    std::vector<std::string> padded = {kStart};
    padded.insert(padded.end(), sentence.begin(), sentence.end());
    padded.push_back(kEnd);
    for (size_t i = 1; i < padded.size(); ++i) {
      unigrams[padded[i]] += 1;
      tokens += 1;
      bigrams[{padded[i - 1], padded[i]}] += 1;
      if (i >= 2) trigrams[{padded[i - 2], padded[i - 1], padded[i]}] += 1;
    }
  }
  if (tokens == 0) return "";

  // Unigrams: relative frequencies ("<s>" only ever starts a sentence).
  std::map<std::string, double> p1;
  for (const auto& [word, count] : unigrams) p1[word] = count / tokens;

  // Bigrams: discounted counts; what the discount frees goes to the unigram
  // probabilities of the words not seen after that history.
  std::map<std::string, double> history1, types1, seen_lower1;
  // For each history: its total count, its number of different followers, and the unigram
  // probability those followers already cover.
  for (const auto& [key, count] : bigrams) {
    history1[key.first] += count;
    types1[key.first] += 1;
    seen_lower1[key.first] += p1[key.second];
  }
  std::map<Words2, double> p2;
  // Every count is at least 1, so the result stays positive. With "the review" seen twice and
  // nothing else after "the", this is (2 - 0.5) / 2 = 0.75.
  for (const auto& [key, count] : bigrams) p2[key] = (count - kDiscount) / history1[key.first];
  // Spreads the freed share over the unseen words in proportion to their lower-order probability.
  // In the example 0.5 * 1 / 2 = 0.25 is freed; if "review" has unigram probability 2/11, the
  // weight is 0.25 / (9/11), about 0.306. When the followers cover the whole vocabulary, 1.0
  // avoids a division by zero.
  auto back_off = [](double freed, double seen_lower) {
    const double unseen = 1.0 - seen_lower;
    return unseen > 1e-9 ? freed / unseen : 1.0;
  };
  std::map<std::string, double> bow1;
  for (const auto& [history, count] : history1) {
    bow1[history] = back_off(kDiscount * types1[history] / count, seen_lower1[history]);
  }
  // The bigram probability with back-off, for the trigram back-off weights.
  auto p2_backed = [&](const std::string& u, const std::string& w) {
    auto found = p2.find({u, w});
    if (found != p2.end()) return found->second;
    auto weight = bow1.find(u);
    return (weight == bow1.end() ? 1.0 : weight->second) * p1[w];
  };

  // The same sums one order up, with two-word histories and bigram probabilities as the lower
  // order.
  std::map<Words2, double> history2, types2, seen_lower2;
  for (const auto& [key, count] : trigrams) {
    const Words2 h{std::get<0>(key), std::get<1>(key)};
    history2[h] += count;
    types2[h] += 1;
    seen_lower2[h] += p2_backed(std::get<1>(key), std::get<2>(key));
  }
  std::map<Words2, double> bow2;
  for (const auto& [history, count] : history2) {
    bow2[history] = back_off(kDiscount * types2[history] / count, seen_lower2[history]);
  }

  std::string arpa = "\\data\\\n";
  // One more than p1 holds, for the "<s>" line written separately below.
  arpa += "ngram 1=" + std::to_string(p1.size() + 1) + "\n";
  arpa += "ngram 2=" + std::to_string(p2.size()) + "\n";
  arpa += "ngram 3=" + std::to_string(trigrams.size()) + "\n\n\\1-grams:\n";
  auto bow_text = [](double weight) { return "\t" + log10Text(weight); };
  // "<s>" is never predicted, but it is a history, so it needs a line to carry its back-off
  // weight.
  arpa += "-99.000000\t" + std::string(kStart);
  if (bow1.count(kStart)) arpa += bow_text(bow1[kStart]);
  arpa += "\n";
  for (const auto& [word, p] : p1) {
    arpa += log10Text(p) + "\t" + word;
    // Only words that precede another have a weight; "</s>" has none. Testing with count first
    // keeps operator[] from adding an entry.
    if (bow1.count(word)) arpa += bow_text(bow1[word]);
    arpa += "\n";
  }
  arpa += "\n\\2-grams:\n";
  for (const auto& [key, p] : p2) {
    arpa += log10Text(p) + "\t" + key.first + " " + key.second;
    if (bow2.count(key)) arpa += bow_text(bow2[key]);
    arpa += "\n";
  }
  arpa += "\n\\3-grams:\n";
  for (const auto& [key, count] : trigrams) {
    const Words2 h{std::get<0>(key), std::get<1>(key)};
    arpa += log10Text((count - kDiscount) / history2[h]) + "\t" + std::get<0>(key) + " " +
            std::get<1>(key) + " " + std::get<2>(key) + "\n";
  }
  arpa += "\n\\end\\\n";
  return arpa;
}

// The returned paths stay empty for files that were not written, so callers can tell what exists
// from the struct alone.
UserWords writeUserWords(const std::vector<std::string>& texts,
                         const PronunciationDictionary& dictionary, const std::string& folder,
                         const std::function<void(const std::string&)>& warn) {
  std::vector<std::vector<std::string>> sentences;
  for (const std::string& text : texts) {
    for (auto& sentence : notesSentences(text)) sentences.push_back(std::move(sentence));
  }
  // Every word needs phones: the dictionary's, else espeak-ng's.
  std::set<std::string> unsayable;
  std::string extra;
  for (const std::string& word : notesWords(sentences)) {
    if (dictionary.contains(word)) continue;
    const Phones phones = spokenPhones(word);
    if (phones.empty()) {
      unsayable.insert(word);
      continue;
    }
    // One line per word: the word, then its phones, separated by spaces.
    extra += word;
    for (const std::string& phone : phones) extra += " " + phone;
    extra += "\n";
  }
  if (!unsayable.empty()) {
    std::string list;
    for (const std::string& word : unsayable) list += (list.empty() ? "" : ", ") + word;
    warn("Left out of the notes, as espeak-ng cannot pronounce them: " + list + ".");
    // Must happen before the model is built, or it would predict words that have no phones. The
    // words around a removed one become neighbours, and a sentence may end up empty, which
    // notesLanguageModel skips.
    for (auto& sentence : sentences) {
      std::erase_if(sentence, [&](const std::string& word) { return unsayable.count(word) > 0; });
    }
  }
  UserWords words;
  const std::string model = notesLanguageModel(sentences);
  // No word is left to model, so neither file is written.
  if (model.empty()) return words;
  words.notes = folder + "/notes.lm";
  writePrivateFile(model, words.notes);
  if (!extra.empty()) {
    words.extraWords = folder + "/notes.dict";
    writePrivateFile(extra, words.extraWords);
  }
  return words;
}

}  // namespace colloquo
