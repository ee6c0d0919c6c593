// The user's own words: a notes file for one recording and a standing
// vocabulary file, read with care and turned into a small trigram model that
// the decoder mixes with its stock one, so names and terms the stock model
// never saw can be recognized.
#ifndef COLLOQUO_SPEECH_NOTES_MODEL_H_
#define COLLOQUO_SPEECH_NOTES_MODEL_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace colloquo {

// The standing vocabulary in the data folder: names and terms used every
// week, one or more per line, read on every on-device transcription.
inline constexpr const char* kVocabularyFileName = "vocabulary.txt";

// Larger notes are left out: a notes file is an agenda or a list of names,
// not a book, and the model is built on every run.
inline constexpr size_t kLargestNotesBytes = 1 << 20;

// The text of the notes file at `path`, or none after one warning line on
// standard error that names `what` ("Notes file", "Vocabulary file"), the
// path and why it is left out: missing or unreadable, not a regular file,
// larger than kLargestNotesBytes, binary (a NUL byte), or not UTF-8.
// `missing_is_silent` keeps quiet about a file that does not exist.
std::optional<std::string> readNotesFile(const std::string& path, const std::string& what,
                                         bool missing_is_silent = false);

// The word sequences of `text` as a language model counts them: a sentence
// ends at a line end or at . ! ? ; : and every sentence is a run of words
// spelled as the dictionary spells them (lower case, apostrophes inside a
// word kept, other marks dropped). Words with digits are left out: the
// stock model says numbers in words.
std::vector<std::vector<std::string>> notesSentences(std::string_view text);

// A trigram model of `sentences` in ARPA text form, with absolute
// discounting and back-off, every sentence between "<s>" and "</s>".
// Empty when the sentences hold no word.
std::string notesLanguageModel(const std::vector<std::vector<std::string>>& sentences);

// The words of `sentences`, each once, in order of first use.
std::vector<std::string> notesWords(const std::vector<std::vector<std::string>>& sentences);

class PronunciationDictionary;

// The files a recognizer takes the user's words from (SpeechModel's `notes`
// and `extraWords`); empty when there are none.
struct UserWords {
  std::string notes;       // the ARPA model
  std::string extraWords;  // the words the model's dictionary lacks, with phones
};

// Writes the user's words from `texts` (the notes and vocabulary files'
// contents) into `folder`: their model, and the words `dictionary` lacks
// with espeak-ng's phones. Words espeak-ng cannot say are left out, named
// in one line through `warn`.
UserWords writeUserWords(const std::vector<std::string>& texts,
                         const PronunciationDictionary& dictionary, const std::string& folder,
                         const std::function<void(const std::string&)>& warn);

// How much of each word's probability the notes' model gives when it is
// mixed with the stock model (the stock model gives the rest). Chosen by
// bench/speech_tuning_bench.sh notes-weight from 0.15, 0.3, 0.5 and 0.7, on
// calls, names and text of its own: 0.7 had the lowest word error rate of
// the calls (51.8% against 54.0% at 0.15; 77.6% without notes) and of a
// reading with notes of its topics, and found the most names (76% against
// 65%), while notes of names never said cost LibriVox's human speech no
// more than at 0.3 (31.0% and 29.6% against 26.8% without notes). Beyond
// it the notes crowd out the other words: 0.8 found one name more (77%) with
// more errors in every set (calls 53.2%, LibriVox 32.4%), 0.9 fewer names
// (73%; calls 56.1%, LibriVox 43.7%).
inline constexpr double kNotesModelWeight = 0.7;

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_NOTES_MODEL_H_
