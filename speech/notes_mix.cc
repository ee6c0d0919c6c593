// Mixing the notes' language model into the stock one (sphinxbase's model set).
#include "speech/notes_mix.h"

#include <cmath>

#include <sphinxbase/cmd_ln.h>
#include <sphinxbase/ngram_model.h>

namespace colloquo {

ngram_model_s* mixNotesModel(cmd_ln_s* config, ngram_model_s* stock, ngram_model_s* notes,
                             double notes_share) {
  // The set adds up each model's score (its log probability times the
  // language weight) plus the log of the model's set weight, which the
  // language weight does not scale. Given as plain shares, the weights
  // would mix P^lw and hardly count: notes words would weigh about as much
  // at 0.15 as at 0.7, and a list of names would pull any speech towards
  // them. Raised to the language weight they mix the shared probabilities
  // (the sum of the two (w P)^lw lies between the larger one and twice it).
  const double lw = cmd_ln_exists_r(config, "-lw") ? cmd_ln_float32_r(config, "-lw") : 1.0;
  ngram_model_t* models[] = {stock, notes};
  char stock_name[] = "stock", notes_name[] = "notes";
  char* names[] = {stock_name, notes_name};
  const float32 weights[] = {static_cast<float32>(std::pow(1.0 - notes_share, lw)),
                             static_cast<float32>(std::pow(notes_share, lw))};
  ngram_model_t* set = ngram_model_set_init(config, models, names, weights, 2);
  if (set == nullptr) return nullptr;
  // The set holds references of its own to both models; the caller's go
  // with it, so that freeing the set frees the two (a stock model is tens
  // of megabytes, and every decoder with notes makes one).
  ngram_model_free(stock);
  ngram_model_free(notes);
  return set;
}

}  // namespace colloquo
