#include "speech/notes_mix.h"

#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <pocketsphinx.h>
#include <sphinxbase/cmd_ln.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include "testutil/test_util.h"

namespace colloquo {
namespace {

// Two unigram models: "river" and "the" only the stock one knows, "priya"
// only the notes, "report" both.
constexpr const char* kStock =
    "\\data\\\nngram 1=5\n\n\\1-grams:\n-99\t<s>\n-0.5\t</s>\n-0.6\tthe\n-2\triver\n-3\treport\n"
    "\n\\end\\\n";
constexpr const char* kNotes =
    "\\data\\\nngram 1=4\n\n\\1-grams:\n-99\t<s>\n-0.5\t</s>\n-0.7\tpriya\n-1\treport\n"
    "\n\\end\\\n";

struct ConfigFreer {
  void operator()(cmd_ln_t* c) const { cmd_ln_free_r(c); }
};
struct LogMathFreer {
  void operator()(logmath_t* l) const { logmath_free(l); }
};
struct ModelFreer {
  void operator()(ngram_model_t* m) const { ngram_model_free(m); }
};

// The decoder weighs each word's mixed probability by its language weight:
// a word the notes alone know weighs as notes_share of its notes
// probability, one only the stock model knows as the rest of its stock
// probability, a word both know as about their sum; never as a share of
// the already weighted scores.
TEST(SpeechNotesMix, TheNotesShareIsAShareOfProbabilityUnderTheLanguageWeight) {
  testing::TempDir dir;
  testing::writeFile(dir / "stock.arpa", kStock);
  testing::writeFile(dir / "notes.arpa", kNotes);
  std::unique_ptr<cmd_ln_t, ConfigFreer> config(
      cmd_ln_init(nullptr, ps_args(), TRUE, "-lw", "6.5", "-wip", "0.65", nullptr));
  ASSERT_TRUE(config);
  std::unique_ptr<logmath_t, LogMathFreer> lmath(logmath_init(1.0001, 0, 0));
  const double lw = 6.5;
  for (double share : {0.15, 0.3, 0.7}) {
    SCOPED_TRACE("share " + std::to_string(share));
    ngram_model_t* stock = ngram_model_read(config.get(), (dir / "stock.arpa").c_str(),
                                            NGRAM_ARPA, lmath.get());
    ngram_model_t* notes = ngram_model_read(config.get(), (dir / "notes.arpa").c_str(),
                                            NGRAM_ARPA, lmath.get());
    ASSERT_NE(stock, nullptr);
    ASSERT_NE(notes, nullptr);
    std::unique_ptr<ngram_model_t, ModelFreer> mixed(
        mixNotesModel(config.get(), stock, notes, share));
    ASSERT_TRUE(mixed);
    // As the decoder's search sets it up.
    ngram_model_apply_weights(mixed.get(), static_cast<float32>(lw), 0.65f);
    const struct {
      const char* word;
      double stock;  // log10 probability, or none
      double notes;
    } kWords[] = {{"the", -0.6, NAN}, {"river", -2, NAN}, {"priya", NAN, -0.7},
                  {"report", -3, -1}};
    for (const auto& w : kWords) {
      SCOPED_TRACE(w.word);
      const double p = (std::isnan(w.stock) ? 0 : (1 - share) * std::pow(10, w.stock)) +
                       (std::isnan(w.notes) ? 0 : share * std::pow(10, w.notes));
      const double unit = std::log(1.0001);
      const double expected = (lw * std::log(p) + std::log(0.65)) / unit;
      const double score = ngram_score(mixed.get(), w.word, nullptr);
      const bool both = !std::isnan(w.stock) && !std::isnan(w.notes);
      // Adding (w P)^lw, not (w P), undercounts a word both models know by
      // up to a factor 2 before the weight.
      const double slack = 20;
      EXPECT_LE(score, expected + slack);
      EXPECT_GE(score, expected - slack - (both ? lw * std::log(2) / unit : 0));
    }
  }
}

}  // namespace
}  // namespace colloquo
