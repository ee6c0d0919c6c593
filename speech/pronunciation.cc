#include "speech/pronunciation.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include "library/errors.h"
#include "library/loaded_library.h"

namespace colloquo {
namespace {

constexpr std::string_view kModelPhones[] = {
    "AA", "AE", "AH", "AO", "AW", "AY", "B",  "CH", "D", "DH", "EH", "ER", "EY",
    "F",  "G",  "HH", "IH", "IY", "JH", "K",  "L",  "M", "N",  "NG", "OW", "OY",
    "P",  "R",  "S",  "SH", "T",  "TH", "UH", "UW", "V", "W",  "Y",  "Z",  "ZH"};

// espeak-ng's English phoneme names and the model's phones for each. Stress
// and length marks are taken off before the lookup; names that carry no
// sound of their own (a glottal stop, a syllable break) map to nothing. On
// the model's own dictionary this agrees with it on about nine phones in ten.
struct SpokenPhone {
  std::string_view espeak;
  std::string_view phones;
};
constexpr SpokenPhone kSpokenPhones[] = {
    // vowels and diphthongs
    {"a", "AE"}, {"a#", "AH"}, {"aa", "AE"}, {"A:", "AA"}, {"A@", "AA R"}, {"@", "AH"},
    {"@L", "AH L"}, {"@-", "AH"}, {"@2", "AH"}, {"@5", "AH"}, {"3", "ER"}, {"3:", "ER"},
    {"E", "EH"}, {"e", "EH"}, {"e@", "EH R"}, {"eI", "EY"}, {"I", "IH"}, {"I2", "IH"},
    {"I#", "IH"}, {"i", "IY"}, {"i:", "IY"}, {"i@", "IH R"}, {"i@3", "IH R"}, {"0", "AA"},
    {"0#", "AA"}, {"O", "AO"}, {"O:", "AO"}, {"O2", "AO"}, {"O@", "AO R"}, {"o@", "AO R"},
    {"OI", "OY"}, {"oU", "OW"}, {"aI", "AY"}, {"aI@", "AY ER"}, {"aI3", "AY ER"}, {"aU", "AW"},
    {"aU@", "AW ER"}, {"U", "UH"}, {"u", "UW"}, {"u:", "UW"}, {"U@", "UH R"}, {"V", "AH"},
    // syllabic consonants
    {"r-", "ER"}, {"n-", "AH N"}, {"l-", "AH L"}, {"m-", "AH M"},
    // consonants
    {"p", "P"}, {"b", "B"}, {"t", "T"}, {"d", "D"}, {"k", "K"}, {"g", "G"}, {"f", "F"},
    {"v", "V"}, {"m", "M"}, {"n", "N"}, {"l", "L"}, {"r", "R"}, {"w", "W"}, {"h", "HH"},
    {"T", "TH"}, {"D", "DH"}, {"s", "S"}, {"z", "Z"}, {"S", "SH"}, {"Z", "ZH"}, {"tS", "CH"},
    {"dZ", "JH"}, {"N", "NG"}, {"j", "Y"}, {"t#", "T"}, {"t2", "T"}, {"d#", "D"}, {"x", "K"},
    {"z#", "Z"}, {"?", ""}, {";", ""}, {":", ""}};

const SpokenPhone* findSpokenPhone(std::string_view name) {
  for (const SpokenPhone& phone : kSpokenPhones) {
    if (phone.espeak == name) return &phone;
  }
  return nullptr;
}

void appendWords(std::string_view text, Phones& out) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The letters, digits and apostrophes of `word`; espeak-ng is given only these,
// so that punctuation is not read out ("exclamation").
std::string speakableText(std::string_view word) {
  std::string text;
  bool sayable = false;
  for (size_t i = 0; i < word.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(word[i]);
    if (c < 0x80) {
      if (std::isalnum(c) != 0) {
        text += static_cast<char>(c);
        sayable = true;
      } else if (c == '\'' && !text.empty()) {
        text += '\'';
      } else if (!text.empty() && text.back() != ' ') {
        text += ' ';
      }
    } else if (c >= 0xC3 && c <= 0xC9 && i + 1 < word.size()) {
      // Latin letters with marks (U+00C0..U+024F): espeak-ng reads them in English.
      text += word.substr(i, 2);
      sayable = true;
      ++i;
    } else {
      return "";  // another script: the English voice would spell it out by name
    }
  }
  return sayable ? text : "";
}

// espeak-ng is opened the first time a word needs it, not when the program
// starts: it brings a sound server's client libraries along, and most runs
// (a search whose words the dictionary and the index know) never need it.
constexpr char kEspeakLibrary[] = "libespeak-ng.so.1";

// The functions used, once the library is open and its en-us voice chosen.
struct Espeak {
  decltype(&espeak_TextToPhonemes) textToPhonemes = nullptr;
};

std::mutex espeak_mutex;

// Called with espeak_mutex held. A failure is met again by the next call.
const Espeak& ensureEspeak() {
  static Espeak espeak;
  if (espeak.textToPhonemes != nullptr) return espeak;
  decltype(&espeak_Initialize) initialize = nullptr;
  decltype(&espeak_SetVoiceByName) set_voice = nullptr;
  decltype(&espeak_TextToPhonemes) text_to_phonemes = nullptr;
  try {
    const LoadedLibrary library = LoadedLibrary::open(kEspeakLibrary);
    initialize = library.function<decltype(espeak_Initialize)>("espeak_Initialize");
    set_voice = library.function<decltype(espeak_SetVoiceByName)>("espeak_SetVoiceByName");
    text_to_phonemes = library.function<decltype(espeak_TextToPhonemes)>("espeak_TextToPhonemes");
  } catch (const PlatformError& error) {
    throw BackendError(std::string("espeak-ng: ") + error.what());
  }
  if (initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT) < 0) {
    throw BackendError("espeak-ng: its data could not be loaded");
  }
  if (set_voice("en-us") != EE_OK) throw BackendError("espeak-ng: it has no en-us voice");
  espeak.textToPhonemes = text_to_phonemes;
  return espeak;
}

}  // namespace

PronunciationDictionary PronunciationDictionary::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw errnoError(path, errno);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw errnoError(path, errno);
  return parse(text);
}

PronunciationDictionary PronunciationDictionary::parse(std::string_view text) {
  PronunciationDictionary dictionary;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::istringstream line(std::string(text.substr(start, end - start)));
    start = end + 1;
    std::string word;
    if (!(line >> word)) continue;
    if (size_t paren = word.find('('); paren != std::string::npos && paren > 0) {
      word.erase(paren);
    }
    Phones phones;
    for (std::string phone; line >> phone;) {
      // Stress digits, where a dictionary writes them, are not phones.
      while (!phone.empty() && std::isdigit(static_cast<unsigned char>(phone.back())) != 0) {
        phone.pop_back();
      }
      if (!phone.empty()) phones.push_back(std::move(phone));
    }
    if (!phones.empty()) dictionary.words_[dictionaryWord(word)].push_back(std::move(phones));
  }
  return dictionary;
}

const std::vector<Phones>& PronunciationDictionary::find(std::string_view word) const {
  static const std::vector<Phones> kNone;
  auto it = words_.find(dictionaryWord(word));
  return it == words_.end() ? kNone : it->second;
}

std::string dictionaryWord(std::string_view word) {
  std::string spelled(word);
  for (char& c : spelled) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return spelled;
}

Phones spokenPhones(std::string_view word) {
  const std::string text = speakableText(word);
  if (text.empty()) return {};
  std::lock_guard<std::mutex> lock(espeak_mutex);
  const Espeak& espeak = ensureEspeak();
  Phones phones;
  const void* cursor = text.c_str();
  // Phoneme names separated by '_', words by spaces, one clause per call.
  const int mode = '_' << 8;
  while (cursor != nullptr) {
    const char* spoken = espeak.textToPhonemes(&cursor, espeakCHARS_UTF8, mode);
    if (spoken == nullptr) break;
    std::string names(spoken);
    std::replace(names.begin(), names.end(), ' ', '_');
    size_t start = 0;
    while (start <= names.size()) {
      size_t end = names.find('_', start);
      if (end == std::string::npos) end = names.size();
      std::string name = names.substr(start, end - start);
      start = end + 1;
      name.erase(std::remove_if(name.begin(), name.end(),
                                [](char c) { return c == '\'' || c == ',' || c == '%' || c == '='; }),
                 name.end());
      if (name.empty()) continue;
      if (const SpokenPhone* phone = findSpokenPhone(name)) appendWords(phone->phones, phones);
    }
  }
  return phones;
}

Phones wordPhones(const PronunciationDictionary& dictionary, std::string_view word) {
  const std::vector<Phones>& known = dictionary.find(word);
  return known.empty() ? spokenPhones(word) : known.front();
}

bool isModelPhone(std::string_view phone) {
  return std::find(std::begin(kModelPhones), std::end(kModelPhones), phone) !=
         std::end(kModelPhones);
}

}  // namespace colloquo
