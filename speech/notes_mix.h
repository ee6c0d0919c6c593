// Mixing the notes' small language model into the stock one, so that the
// share given to the notes is the share of probability they get in decoding.
#ifndef COLLOQUO_SPEECH_NOTES_MIX_H_
#define COLLOQUO_SPEECH_NOTES_MIX_H_

struct cmd_ln_s;
struct ngram_model_s;

namespace colloquo {

// One model of `stock` and `notes` in which, under the language weight of
// `config` ("-lw"), every word weighs as (1 - notes_share) of its stock
// probability plus notes_share of its notes probability would: the decoder
// scales each model's log probability by the language weight before the
// two are added up, so the shares are raised to that weight here. The
// model owns both on success; null (and both still the caller's) when it
// cannot be made.
ngram_model_s* mixNotesModel(cmd_ln_s* config, ngram_model_s* stock, ngram_model_s* notes,
                             double notes_share);

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_NOTES_MIX_H_
