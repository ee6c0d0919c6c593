// How words sound, in the phones of the on-device English model: the model's
// own pronunciation dictionary first, espeak-ng for the words it lacks.
#ifndef COLLOQUO_SPEECH_PRONUNCIATION_H_
#define COLLOQUO_SPEECH_PRONUNCIATION_H_

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace colloquo {

// One pronunciation: phones of the model's set without stress marks, e.g.
// {"M", "AA", "R", "G", "ER", "IH", "T"}.
using Phones = std::vector<std::string>;

// A pronunciation dictionary in the model's form: one "word PH PH ..." a line,
// alternates as "word(2) ...". Read once; lookups are const and so safe from
// any number of threads.
class PronunciationDictionary {
 public:
  // PlatformError when the file cannot be read.
  static PronunciationDictionary load(const std::string& path);
  // The same from text already in memory (tests, small extra dictionaries).
  static PronunciationDictionary parse(std::string_view text);

  // Every pronunciation of `word` (any letter case), in the file's order;
  // empty when the dictionary lacks it.
  const std::vector<Phones>& find(std::string_view word) const;
  bool contains(std::string_view word) const { return !find(word).empty(); }
  size_t size() const { return words_.size(); }

 private:
  std::unordered_map<std::string, std::vector<Phones>> words_;
};

// A word as the dictionary spells it: lower-cased (ASCII letters only; the
// model's dictionary has no others), apostrophes kept.
std::string dictionaryWord(std::string_view word);

// The phones espeak-ng's en-us voice says for `word`, mapped onto the model's
// phone set; empty when it says nothing for it (a word without Latin letters
// or digits, say). espeak-ng is not reentrant, so calls are serialised. Its
// library is opened by the first call that has something to say. Fails
// with BackendError "espeak-ng: <reason>" when the library, its data or its
// en-us voice cannot be loaded.
Phones spokenPhones(std::string_view word);

// The dictionary's first pronunciation of `word`, else spokenPhones(word).
Phones wordPhones(const PronunciationDictionary& dictionary, std::string_view word);

// The phone set of the en-us model, in the dictionary's spelling; every phone
// that spokenPhones returns is one of these.
bool isModelPhone(std::string_view phone);

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_PRONUNCIATION_H_
