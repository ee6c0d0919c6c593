/*
 * Checks the notes pipeline from file to model without a decoder. The file tests capture standard
 * error and compare it with the exact warning, or with silence. The text tests split sample
 * sentences, build a model from them and read it back through Arpa, a small parser that also
 * applies back-off, so the probabilities are checked as a reader of the format would compute them.
 */
#include "speech/notes_model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::TempDir;
using testing::writeFile;

// Every way a notes file can be unusable: one line naming the file and the
// reason, and no text.
TEST(SpeechNotesFile, UnusableFilesAreLeftOutWithOneLine) {
  TempDir dir;
  struct Case {
    const char* name;
    // A function, because each path depends on the temporary folder, which exists only once the
    // test runs.
    std::function<std::string(const TempDir&)> make;  // the path to read
    const char* reason;
  };
  const Case cases[] = {
      {"missing", [](const TempDir& d) { return d / "absent.txt"; }, "No such file or directory"},
      {"folder",
       [](const TempDir& d) {
         ::mkdir((d / "folder").c_str(), 0700);
         return d / "folder";
       },
       "it is a folder"},
      {"fifo",
       [](const TempDir& d) {
         ::mkfifo((d / "fifo").c_str(), 0600);
         return d / "fifo";
       },
       "not a regular file"},
      {"binary",
       [](const TempDir& d) {
         // The explicit length (8 + 1 + 5 = 14) keeps the NUL and what follows; without it the
         // string would end at "Margaret".
         writeFile(d / "binary.txt", std::string("Margaret\0Priya", 14));
         return d / "binary.txt";
       },
       "binary data"},
      {"latin1",
       [](const TempDir& d) {
         // In Latin-1 these bytes are u-umlaut and c-cedilla; followed by plain letters they form
         // no valid UTF-8 sequence.
         writeFile(d / "latin1.txt", "M\xfcller and Fran\xe7ois\n");
         return d / "latin1.txt";
       },
       "not UTF-8 text"},
      {"huge",
       [](const TempDir& d) {
         // One byte over the limit; the next test accepts a file of exactly the limit.
         writeFile(d / "huge.txt", std::string(kLargestNotesBytes + 1, 'a'));
         return d / "huge.txt";
       },
       "larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make(dir);
    ::testing::internal::CaptureStderr();
    std::optional<std::string> text = readNotesFile(path, "Notes file");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(text.has_value());
    // Comparing the whole output also proves that nothing else was printed.
    EXPECT_EQ(err, "Notes file " + path + " is left out: " + c.reason + ".\n");
  }
  // Root may read a file whatever its mode, so the check would fail there.
  if (::geteuid() != 0) {
    writeFile(dir / "locked.txt", "Margaret");
    ::chmod((dir / "locked.txt").c_str(), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(readNotesFile(dir / "locked.txt", "Notes file").has_value());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Permission denied"),
              std::string::npos);
  }
}

TEST(SpeechNotesFile, ReadsUsableTextAndKeepsQuietAboutAMissingStandingFile) {
  TempDir dir;
  writeFile(dir / "notes.txt", "Agenda: Margaret Chen, Priya Raman.\nBerlin office\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(readNotesFile(dir / "notes.txt", "Notes file"),
            "Agenda: Margaret Chen, Priya Raman.\nBerlin office\n");
  EXPECT_EQ(readNotesFile(dir / "absent.txt", "Vocabulary file", true), std::nullopt);
  writeFile(dir / "limit.txt", std::string(kLargestNotesBytes, 'a'));
  EXPECT_TRUE(readNotesFile(dir / "limit.txt", "Notes file").has_value());
  // One capture spans all three reads, so none of them may have warned.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(SpeechNotesText, SentencesAreDictionaryWords) {
  const std::vector<std::vector<std::string>> expected = {
      {"call", "with", "margaret", "o'neil"},
      {"priya's", "berlin", "team"},
      {"zephyr", "dashboard"},
      {"ärger", "über", "müller"}};
  // The colon, the exclamation mark and the line ends split sentences, the quote marks vanish
  // while inner apostrophes stay, and "Q3 2024" is dropped. The blank line adds nothing, and the
  // last sentence ends with the text.
  EXPECT_EQ(notesSentences("Call with Margaret O'Neil: \"Priya's\" Berlin team!\n"
                           "  Zephyr dashboard - Q3 2024\n\nÄrger über Müller"),
            expected);
  // Marks and numbers alone leave no sentence, not even an empty one.
  EXPECT_TRUE(notesSentences(" ...\n - 42 \n").empty());
}

// An ARPA model read back: log10 probabilities and back-off weights by
// n-gram ("a b c").
struct Arpa {
  std::map<std::string, double> prob, backoff;
  std::vector<std::string> words;

  explicit Arpa(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    int order = 0;
    while (std::getline(in, line)) {
      // "\1-grams:" sets the order to 1. "\data\" has no digit there, so the order stays 0 and the
      // "ngram" count lines are skipped below.
      if (line.size() > 2 && line[0] == '\\' && std::isdigit(line[1])) order = line[1] - '0';
      if (order == 0 || line.empty() || line[0] == '\\') continue;
      std::istringstream fields(line);
      double p = 0;
      fields >> p;
      std::string key, word;
      // Testing i before extracting leaves the back-off weight after the last word unread, for the
      // extraction below.
      for (int i = 0; i < order && fields >> word; ++i) key += (i ? " " : "") + word;
      prob[key] = p;
      // "<s>" is left out because it is never predicted, so it has no part in the sums over words.
      if (order == 1 && key != "<s>") words.push_back(key);
      double bow = 0;
      if (fields >> bow) backoff[key] = bow;
    }
  }

  // P(word | history), history of zero to two words, with back-off.
  double p(const std::string& history, const std::string& word) const {
    // Looks for the full n-gram, else multiplies the history's weight by the probability after the
    // history without its first word: "the review", then "review", then "". The word must be among
    // the unigrams, as the empty history has nothing shorter to fall back on.
    const std::string key = history.empty() ? word : history + " " + word;
    if (auto found = prob.find(key); found != prob.end()) return std::pow(10.0, found->second);
    const size_t space = history.find(' ');
    const std::string shorter = space == std::string::npos ? "" : history.substr(space + 1);
    auto bow = backoff.find(history);
    return (bow == backoff.end() ? 1.0 : std::pow(10.0, bow->second)) * p(shorter, word);
  }
};

// The model is a trigram model whose probabilities after every history sum
// to one once back-off is taken into account.
TEST(SpeechNotesText, LanguageModelIsARealBackOffModel) {
  const auto sentences = notesSentences("margaret chen leads the review\nthe review is late\n");
  const std::string arpa = notesLanguageModel(sentences);
  const Arpa model(arpa);
  // Covers the empty history, the sentence start, and one- and two-word histories with one or
  // several followers.
  for (const char* history : {"", "<s>", "the", "review", "<s> margaret", "the review",
                              "leads the", "chen"}) {
    double sum = 0;
    for (const std::string& word : model.words) sum += model.p(history, word);
    // The tolerance allows for the six decimals the logarithms are rounded to.
    EXPECT_NEAR(sum, 1.0, 1e-4) << "after '" << history << "'";
  }
  // "is" was seen after "the review": (1 - 0.5) / 2 = 0.25. "late" was not, and backs off twice: 1
  // * 0.6875 * 1/11 = 0.0625.
  EXPECT_GT(model.p("the review", "is"), model.p("the review", "late"));
  EXPECT_NE(arpa.find("ngram 1=9\n"), std::string::npos) << arpa;  // 7 words, <s>, </s>
  EXPECT_NE(arpa.find("\\3-grams:\n"), std::string::npos);
  EXPECT_NE(arpa.find("\tthe review is\n"), std::string::npos);
  // The end mark is six characters with its newline, so nothing follows it.
  EXPECT_EQ(arpa.rfind("\\end\\\n"), arpa.size() - 6);
  EXPECT_EQ(notesLanguageModel({}), "");
  EXPECT_EQ(notesWords(sentences),
            (std::vector<std::string>{"margaret", "chen", "leads", "the", "review", "is", "late"}));
}

}  // namespace
}  // namespace colloquo
