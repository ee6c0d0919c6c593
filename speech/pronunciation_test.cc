/*
 * Checks dictionary parsing and lookup, the espeak-ng fallback, and the choice between them. Small
 * dictionaries written in the tests pin down exact phones, while the espeak-ng output is compared
 * loosely, by edit distance, with the installed en-US model's dictionary. The tests that reach
 * spokenPhones need espeak-ng with its en-us voice on the machine, since a failure to load throws
 * BackendError.
 */
#include "speech/pronunciation.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "speech/speech_models.h"

namespace colloquo {
namespace {

// Phones that must be inserted, deleted or replaced to turn one sequence into
// the other.
size_t editDistance(const Phones& a, const Phones& b) {
  // One row of the edit-distance table is enough: row[j] holds the distance between the part of
  // `a` read so far and the first j phones of `b`. R IY D against R EH D gives 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because the next column needs the previous row's value as
      // its diagonal.
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string joined(const Phones& phones) {
  std::string text;
  for (const std::string& phone : phones) text += (text.empty() ? "" : " ") + phone;
  return text;
}

PronunciationDictionary systemDictionary() {
  std::optional<SpeechModel> model = findSpeechModel("/nonexistent", kSystemSpeechModelRoot, "en-US");
  // Throwing makes the calling test fail, not skip, on a machine without the model.
  if (!model) throw PlatformError("en-US", "the system's speech model is missing");
  return PronunciationDictionary::load(model->dictionary);
}

TEST(SpeechPronunciation, DictionaryKeepsAlternatesInOrderAndIgnoresCaseAndStress) {
  PronunciationDictionary dictionary = PronunciationDictionary::parse(
      "read R IY D\nread(2) R EH1 D\n\nO'Brien OW B R AY AH N\nbroken-line\n");
  // The parser cuts "(2)" off the word, so both lines land under "read".
  ASSERT_EQ(dictionary.find("READ").size(), 2u);
  EXPECT_EQ(joined(dictionary.find("Read")[0]), "R IY D");
  EXPECT_EQ(joined(dictionary.find("read")[1]), "R EH D");
  EXPECT_TRUE(dictionary.contains("o'brien"));
  EXPECT_FALSE(dictionary.contains("broken-line"));  // a word without phones is not an entry
  EXPECT_FALSE(dictionary.contains("missing"));
  // Counts distinct words, not pronunciations: read and o'brien.
  EXPECT_EQ(dictionary.size(), 2u);
}

TEST(SpeechPronunciation, MissingDictionaryIsAPlatformError) {
  EXPECT_THROW(PronunciationDictionary::load("/nonexistent/dict"), PlatformError);
}

// espeak-ng's phones for words the model's dictionary also knows come close
// to the dictionary's; words nobody can say in English give nothing.
TEST(SpeechPronunciation, SpokenPhonesComeCloseToTheDictionaryAndUseTheModelsPhones) {
  PronunciationDictionary dictionary = systemDictionary();
  struct Case {
    const char* word;
    size_t most_differences;
  };
  const Case cases[] = {{"Margaret", 2}, {"Berlin", 1}, {"Oliver", 1}, {"meeting", 1},
                        {"budget", 1},   {"kitchen", 1}, {"Thursday", 2}};
  for (const Case& c : cases) {
    Phones spoken = spokenPhones(c.word);
    ASSERT_FALSE(spoken.empty()) << c.word;
    for (const std::string& phone : spoken) EXPECT_TRUE(isModelPhone(phone)) << c.word << " " << phone;
    ASSERT_TRUE(dictionary.contains(c.word)) << c.word;
    // The closest alternate counts, as espeak-ng may say any of the dictionary's pronunciations.
    size_t best = SIZE_MAX;
    for (const Phones& known : dictionary.find(c.word)) {
      best = std::min(best, editDistance(spoken, known));
    }
    EXPECT_LE(best, c.most_differences) << c.word << ": " << joined(spoken);
  }
  for (const char* unsayable : {"", "!!!", "你好", "---"}) {
    EXPECT_TRUE(spokenPhones(unsayable).empty()) << unsayable;
  }
  // Punctuation around a word is not read out.
  EXPECT_EQ(spokenPhones("\"Berlin!\""), spokenPhones("Berlin"));
}

TEST(SpeechPronunciation, WordPhonesPreferTheDictionary) {
  PronunciationDictionary dictionary = PronunciationDictionary::parse("priya P R IY Y AH\n");
  EXPECT_EQ(joined(wordPhones(dictionary, "Priya")), "P R IY Y AH");
  EXPECT_EQ(wordPhones(dictionary, "Colloquo"), spokenPhones("Colloquo"));
  // Without this, two empty results would satisfy the comparison above.
  EXPECT_FALSE(wordPhones(dictionary, "Colloquo").empty());
}

TEST(SpeechPronunciation, SpokenPhonesAreTheSameFromManyThreads) {
  const std::vector<std::string> words = {"Priya", "Kubernetes", "Nguyen", "Okonkwo", "Zanzibar"};
  std::vector<Phones> serial;
  for (const std::string& word : words) serial.push_back(spokenPhones(word));
  // Sized before the threads start, so the references they hold stay valid and each thread appends
  // only to its own element.
  std::vector<std::vector<Phones>> parallel(4);
  std::vector<std::thread> threads;
  for (auto& out : parallel) {
    threads.emplace_back([&words, &out] {
      for (int round = 0; round < 20; ++round) {
        for (const std::string& word : words) out.push_back(spokenPhones(word));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& out : parallel) {
    // Each thread stores 20 rounds of 5 words in order, so result 7 belongs to word 7 % 5 = 2,
    // "Nguyen".
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], serial[i % words.size()]);
  }
}

}  // namespace
}  // namespace colloquo
