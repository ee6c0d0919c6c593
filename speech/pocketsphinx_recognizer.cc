// The on-device recognizer on PocketSphinx: one decoder per recognizer, made
// once and reused, run on the calling thread over the request's 16 kHz mono
// samples. Only the regions of a request that hold sound are decoded, each as
// one utterance; every request starts from the same decoder state (a new
// stream for the front end, the request's own cepstral mean, and a search
// made afresh), whatever the decoder decoded before. A decoder either
// transcribes (a word search over the language model) or spots one phrase
// (PocketSphinx's keyphrase search, which needs no language model).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/cmd_ln.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/ngram_model.h>

#include "library/errors.h"
#include "speech/notes_mix.h"
#include "speech/notes_model.h"
#include "speech/pocketsphinx_fatal.h"
#include "speech/pronunciation.h"
#include "speech/speech_models.h"
#include "speech/speech_recognizer.h"
#include "speech/speech_regions.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDecoderFailure =
    "The on-device speech decoder failed; no partial transcript was cached.";
// Samples handed to the decoder at once (0.25 s); the deadline and the
// cancel flag are looked at between them.
constexpr size_t kFeedSamples = 4000;

struct DecoderFreer {
  void operator()(ps_decoder_t* ps) const { ps_free(ps); }
};
struct ConfigFreer {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
struct LanguageModelFreer {
  void operator()(ngram_model_t* lm) const { ngram_model_free(lm); }
};
using DecoderPtr = std::unique_ptr<ps_decoder_t, DecoderFreer>;
using LanguageModelPtr = std::unique_ptr<ngram_model_t, LanguageModelFreer>;
// The name of the one search of a decoder.
constexpr const char* kSearchName = "words";

// How sure the keyphrase search must be before it reports the phrase: the
// phrase's path must score at least 10^-(kSpottingStrictness * phones) of
// the best path through any phones over the same frames. The gap between
// the two grows with every phone the phrase holds, so a fixed threshold
// either drowns short phrases in false alarms or never finds long ones;
// scaled by the length, one setting serves names and whole phrases alike.
// Chosen on bench/sounds_like_bench.sh (said and not-said phrases over
// espeak-ng talks): at 2 it finds 12 of 22 said phrases, at 2.5 13 with the
// same 2 false alarms in 20 not said, at 3 15 with 4.
constexpr double kSpottingStrictness = 2.5;
using ConfigPtr = std::unique_ptr<cmd_ln_t, ConfigFreer>;

std::string stripAlternateSuffix(const std::string& word) {
  // "read(2)" is the second pronunciation of "read".
  if (word.size() > 3 && word.back() == ')') {
    size_t open = word.rfind('(');
    if (open != std::string::npos && open > 0 && open + 2 < word.size() &&
        std::all_of(word.begin() + open + 1, word.end() - 1,
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return word.substr(0, open);
  }
  return word;
}

// Sentence marks, silence and noise tokens: "<s>", "<sil>", "[NOISE]",
// "++BREATH++".
bool looksLikeFiller(const std::string& word) {
  if (word.size() < 2) return false;
  char first = word.front(), last = word.back();
  return (first == '<' && last == '>') || (first == '[' && last == ']') ||
         (first == '+' && last == '+');
}

// The words of the acoustic model's filler dictionary.
std::set<std::string> readFillerWords(const fs::path& noisedict) {
  std::set<std::string> words;
  std::ifstream in(noisedict);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    if (fields >> word && word.rfind("##", 0) != 0) words.insert(stripAlternateSuffix(word));
  }
  return words;
}

// The decoder's settings beside the model's own files.
struct DecoderSetting {
  const char* name;
  const char* value;
};
constexpr DecoderSetting kDecoderSettings[] = {
    {"-samprate", "16000"},
    // Silence is kept in the feature stream so that frame numbers stay
    // seconds on the request audio's time line; quiet stretches are left out
    // by region instead (speechRegions).
    {"-remove_silence", "no"},
    // The second, flat-lexicon pass is skipped: it costs about a fifth of the
    // search and, with each utterance's cepstral mean known up front, did not
    // lower the word error rate on real read speech
    // (bench/speech_parallel_bench.sh).
    {"-fwdflat", "no"},
    // The acoustic model's phone definitions and mixture weights are mapped
    // from their files, so the decoders of all workers share one copy.
    {"-mmap", "yes"},
    // At most 20,000 active phone models per frame (30,000 by default): about
    // a tenth less work, with the same word error rate on every set of
    // bench/speech_wer_bench.sh.
    {"-maxhmmpf", "20000"},
};

// A word of the user's that the model's dictionary lacks, with its phones.
struct ExtraWord {
  std::string word;
  std::string phones;  // "M AA R G ER IH T"
};

// The words of a dictionary file in the model's form; none for no file.
std::vector<ExtraWord> readExtraWords(const std::string& path) {
  std::vector<ExtraWord> words;
  if (path.empty()) return words;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 >= line.size()) continue;
    words.push_back(ExtraWord{line.substr(0, space), line.substr(space + 1)});
  }
  return words;
}

enum class DecodeOutcome { kDone, kStopped, kFailed, kFatal };

// True once the request's deadline has passed or it is cancelled.
using Stop = std::function<bool()>;

// A word as the decoder reports it: the text stays valid until the next
// utterance starts.
struct RawWord {
  const char* text;
  int start;
  int end;
};

// What a decoder does with the audio.
enum class DecoderUse { kTranscribe, kSpot };

// The threshold of the keyphrase search for a phrase of `phones` phones.
double spottingThreshold(size_t phones) {
  return std::pow(10.0, -kSpottingStrictness * static_cast<double>(phones));
}

class PocketSphinxRecognizer final : public SpeechRecognizer {
 public:
  // Loads the model; loaded() says whether that worked.
  PocketSphinxRecognizer(SpeechModel model, DecoderUse use)
      : model_(std::move(model)), use_(use) {
    fillers_ = readFillerWords(fs::path(model_.acoustic) / "noisedict");
    createDecoder();
  }

  bool loaded() const { return decoder_ != nullptr; }

  // Makes a spotting decoder listen for `words`: words its dictionary lacks
  // are added as espeak-ng says them. Fails with a CLIError naming the words
  // nothing can say, or when the phrase is too long; with PlatformError when
  // the decoder fails.
  void listenFor(const std::vector<std::string>& words) {
    ps_decoder_t* ps = decoder_.get();
    std::string phrase;
    std::string shown;
    std::string unsayable;
    size_t phones = 0;
    for (const std::string& word : words) {
      const std::string spelled = dictionaryWord(word);
      char* known = nullptr;
      if (!survivingDecoderFatal([&] { known = ps_lookup_word(ps, spelled.c_str()); }))
        throw PlatformError(kDecoderFailure);
      std::string said;
      if (known != nullptr) {
        said = known;
        std::free(known);
      } else {
        for (const std::string& phone : spokenPhones(word)) said += (said.empty() ? "" : " ") + phone;
        int id = -1;
        if (!said.empty() &&
            !survivingDecoderFatal([&] { id = ps_add_word(ps, spelled.c_str(), said.c_str(), FALSE); }))
          throw PlatformError(kDecoderFailure);
        if (!said.empty() && id < 0) throw PlatformError(kDecoderFailure);
      }
      if (said.empty()) {
        unsayable += (unsayable.empty() ? "\"" : ", \"") + word + "\"";
        continue;
      }
      std::istringstream split(said);
      for (std::string phone; split >> phone;) ++phones;
      phrase += (phrase.empty() ? "" : " ") + spelled;
      shown += (shown.empty() ? "" : " ") + word;
    }
    if (!unsayable.empty())
      throw CLIError("Cannot listen for the query: no pronunciation is known for " + unsayable +
                     ".");
    if (phones == 0) throw CLIError("The query has no words to listen for. Run --help.");
    if (phones > kLongestSpottedPhrase)
      throw CLIError("The query is too long to listen for: up to " +
                     std::to_string(kLongestSpottedPhrase) + " sounds, about 15 words.");
    keyphrase_ = phrase;
    shown_ = shown;
    threshold_ = spottingThreshold(phones);
  }

  std::vector<WordSegment> recognize(std::span<const int16_t> samples, Deadline& deadline,
                                     const CancelFlag& cancel) override {
    std::lock_guard<std::mutex> lock(request_mutex_);
    // None after a fatal error in an earlier request.
    ps_decoder_t* ps = decoder_.get();
    if (ps == nullptr) throw PlatformError(kDecoderFailure);
    const Stop stop = [&] { return cancel.isSet() || deadline.passed(); };
    const std::vector<SampleRange> regions = speechRegions(samples.data(), samples.size());
    std::vector<WordSegment> words;
    using Outcome = DecodeOutcome;
    Outcome outcome = Outcome::kDone;
    if (!regions.empty()) {
      searched_frames_ = 0;
      outcome = renewSearch(ps);
      if (outcome == Outcome::kDone) outcome = startRequest(ps, samples, regions, stop);
      for (size_t r = 0; r < regions.size() && outcome == Outcome::kDone; ++r) {
        outcome = decodeRegion(ps, stop, samples, regions[r], words);
      }
    }
    // The decoder is given up after a fatal error inside it.
    if (outcome == Outcome::kFatal) strandDecoder(decoder_.release());
    if (outcome == Outcome::kFailed || outcome == Outcome::kFatal) {
      throw PlatformError(kDecoderFailure);
    }
    if (outcome == Outcome::kStopped) return {};
    return words;
  }

 private:
  // Leaves decoder_ null when the model cannot be loaded.
  void createDecoder() {
    // Decoders of different recognizers are made at the same time, each on
    // the worker that will use it: loading the models is a large share of a
    // short recording's work. The library's one process-wide setting (its
    // log) is made once, before any decoder (survivingDecoderFatal).
    // No language model here: ps_init would make a word search from it that
    // decodes differently from the ones made later (renewSearch), so the
    // model is read on its own and every search is made from it alike.
    std::vector<std::string> words = {"colloquo-cli", "-hmm", model_.acoustic, "-dict",
                                      model_.dictionary};
    const bool transcribes = use_ == DecoderUse::kTranscribe;
    for (const DecoderSetting& setting : kDecoderSettings) {
      words.push_back(setting.name);
      words.push_back(setting.value);
    }
    if (!model_.transform.empty()) {
      words.push_back("-mllr");
      words.push_back(model_.transform);
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    cmd_ln_t* raw_config = nullptr;
    ps_decoder_t* raw_decoder = nullptr;
    int frate = 0;
    ngram_model_t* raw_lm = nullptr;
    const char* lm_path = model_.language.c_str();
    const char* notes_path = model_.notes.empty() ? nullptr : model_.notes.c_str();
    const std::vector<ExtraWord> extra_words = readExtraWords(model_.extraWords);
    bool survived = survivingDecoderFatalWhileLoading([&] {
      raw_config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()),
                                  argv.data(), TRUE);
      if (raw_config == nullptr) return;
      raw_decoder = ps_init(raw_config);
      if (raw_decoder == nullptr) return;
      frate = cmd_ln_int32_r(ps_get_config(raw_decoder), "-frate");
      if (!transcribes) return;
      raw_lm = ngram_model_read(ps_get_config(raw_decoder), lm_path, NGRAM_AUTO,
                                ps_get_logmath(raw_decoder));
      for (const ExtraWord& word : extra_words) {
        ps_add_word(raw_decoder, word.word.c_str(), word.phones.c_str(), FALSE);
      }
      if (raw_lm == nullptr || notes_path == nullptr) return;
      // The notes' model mixed into the stock one: every word's probability
      // is the weighted sum of the two models'. The set owns both.
      ngram_model_t* notes = ngram_model_read(ps_get_config(raw_decoder), notes_path,
                                              NGRAM_ARPA, ps_get_logmath(raw_decoder));
      if (notes == nullptr) return;
      ngram_model_t* set =
          mixNotesModel(ps_get_config(raw_decoder), raw_lm, notes, kNotesModelWeight);
      if (set != nullptr) {
        raw_lm = set;
      } else {
        ngram_model_free(notes);
      }
    });
    // After a fatal error the half-made objects are left alone: freeing them
    // could touch what the library never finished building.
    if (!survived) return;
    ConfigPtr config(raw_config);
    DecoderPtr decoder(raw_decoder);
    LanguageModelPtr lm(raw_lm);
    if (!decoder || frate <= 0 || (transcribes && !lm)) return;
    frame_rate_ = frate;
    language_model_ = std::move(lm);
    decoder_ = std::move(decoder);
  }

  bool isFiller(const std::string& word) const {
    return looksLikeFiller(word) || fillers_.count(word) > 0;
  }

  // The word search keeps traces of the utterances it has decoded, so a
  // slice's words would depend on the slices its worker decoded before. So
  // every request gets its search made
  // afresh from the decoder's language model (about a tenth of the work of
  // a slice); the models themselves stay loaded. The old search goes first,
  // so a worker never holds two.
  // A keyphrase search is renewed alike; it reads its threshold from the
  // decoder's settings when it is made.
  DecodeOutcome renewSearch(ps_decoder_t* ps) {
    ngram_model_t* lm = language_model_.get();
    int rc = -1;
    if (!survivingDecoderFatal([&] {
          ps_unset_search(ps, kSearchName);  // none before the first request
          int set = -1;
          if (use_ == DecoderUse::kTranscribe) {
            set = ps_set_lm(ps, kSearchName, lm);
          } else if (!keyphrase_.empty()) {
            cmd_ln_set_float_r(ps_get_config(ps), "-kws_threshold", threshold_);
            set = ps_set_keyphrase(ps, kSearchName, keyphrase_.c_str());
          }
          if (set >= 0) rc = ps_set_search(ps, kSearchName);
        }))
      return DecodeOutcome::kFatal;
    return rc >= 0 ? DecodeOutcome::kDone : DecodeOutcome::kFailed;
  }

  // Puts the decoder in the same state for every request: a new stream (the
  // front end's noise estimate and frame count start afresh) and the
  // cepstral mean of this request's own sound as the starting estimate of
  // the live normalisation, so the first utterance is normalised as well as
  // the later ones. The mean is measured through the decoder's own front
  // end, so that pass starts a new stream too: the noise estimate that the
  // previous request left behind would otherwise shift this request's mean,
  // and a slice's words would depend on which slice its worker decoded
  // before. kStopped when the request is stopped during the measurement.
  DecodeOutcome startRequest(ps_decoder_t* ps, std::span<const int16_t> samples,
                             const std::vector<SampleRange>& regions, const Stop& stop) {
    constexpr DecodeOutcome kDone = DecodeOutcome::kDone;
    constexpr DecodeOutcome kFatal = DecodeOutcome::kFatal;
    fe_t* fe = nullptr;
    feat_t* feat = nullptr;
    int width = 0;
    if (!survivingDecoderFatal([&] {
          fe = ps_get_fe(ps);
          feat = ps_get_feat(ps);
          width = fe_get_output_size(fe);
        }))
      return kFatal;
    if (width <= 0 || width != feat->cmn_struct->veclen) return kDone;
    constexpr int kBlockFrames = 256;
    std::vector<mfcc_t> storage(static_cast<size_t>(kBlockFrames + 1) * width);
    std::vector<mfcc_t*> rows(kBlockFrames);
    for (int i = 0; i < kBlockFrames; ++i) rows[i] = storage.data() + static_cast<size_t>(i) * width;
    mfcc_t* last = storage.data() + static_cast<size_t>(kBlockFrames) * width;
    std::vector<double> sum(width, 0.0);
    long frames = 0;
    auto add = [&](const mfcc_t* row) {
      for (int c = 0; c < width; ++c) sum[c] += MFCC2FLOAT(row[c]);
      ++frames;
    };
    if (!survivingDecoderFatal([&] { fe_start_stream(fe); })) return kFatal;
    for (const SampleRange& region : regions) {
      const int16* data = samples.data() + region.begin;
      size_t left = region.end - region.begin;
      if (!survivingDecoderFatal([&] { fe_start_utt(fe); })) return kFatal;
      bool stopped = false;
      while (left > 0 && !(stopped = stop())) {
        int32 produced = kBlockFrames;
        if (!survivingDecoderFatal([&] {
              fe_process_frames(fe, &data, &left, rows.data(), &produced, nullptr);
            }))
          return kFatal;
        if (produced <= 0) break;
        for (int32 f = 0; f < produced; ++f) add(rows[f]);
      }
      int32 tail = 0;
      if (!survivingDecoderFatal([&] { fe_end_utt(fe, last, &tail); })) return kFatal;
      if (tail > 0) add(last);
      if (stopped) return DecodeOutcome::kStopped;
    }
    bool started = false;
    if (!survivingDecoderFatal([&] { started = ps_start_stream(ps) >= 0; })) return kFatal;
    if (!started || frames == 0) return kDone;
    std::vector<mfcc_t> mean(width);
    for (int c = 0; c < width; ++c) mean[c] = FLOAT2MFCC(sum[c] / double(frames));
    const bool survived =
        survivingDecoderFatal([&] { cmn_live_set(feat->cmn_struct, mean.data()); });
    return survived ? kDone : kFatal;
  }

  // Decodes one region as one utterance and appends its words, timed on the
  // request's time line.
  DecodeOutcome decodeRegion(ps_decoder_t* ps, const Stop& stop,
                             std::span<const int16_t> samples, const SampleRange& region,
                             std::vector<WordSegment>& words) {
    int rc = 0;
    if (!survivingDecoderFatal([&] { rc = ps_start_utt(ps); })) return DecodeOutcome::kFatal;

    if (rc < 0) return DecodeOutcome::kFailed;
    bool stopped = false;
    bool failed = false;
    for (size_t at = region.begin; at < region.end;) {
      if (stop()) {
        stopped = true;
        break;
      }
      const size_t n = std::min(kFeedSamples, region.end - at);
      if (!survivingDecoderFatal(
              [&] { rc = ps_process_raw(ps, samples.data() + at, n, FALSE, FALSE); }))
        return DecodeOutcome::kFatal;
      if (rc < 0) {
        failed = true;
        break;
      }
      at += n;
    }
    // The utterance is always closed so the decoder is ready for the next
    // request, even after a stop or a failure.
    if (!survivingDecoderFatal([&] { rc = ps_end_utt(ps); })) return DecodeOutcome::kFatal;
    if (stopped) return DecodeOutcome::kStopped;
    if (failed || rc < 0) return DecodeOutcome::kFailed;

    std::vector<RawWord> raw;
    int utterance_frames = 0;
    if (!survivingDecoderFatal([&] {
          utterance_frames = ps_get_n_frames(ps);
          int32 score = 0;
          if (ps_get_hyp(ps, &score) == nullptr) return;
          for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
            int start = 0, end = 0;
            ps_seg_frames(seg, &start, &end);
            raw.push_back(RawWord{ps_seg_word(seg), start, end});
          }
        }))
      return DecodeOutcome::kFatal;
    const double region_start = static_cast<double>(region.begin) / kSpeechSampleRate;
    if (use_ == DecoderUse::kSpot) {
      // The keyphrase search counts its frames on through the request's
      // utterances, and reports the frame count of each (one more than it
      // searched) when it ends.
      addDetections(raw, searched_frames_, region_start, words);
      searched_frames_ += std::max(0, utterance_frames - 1);
      return DecodeOutcome::kDone;
    }
    if (raw.empty()) return DecodeOutcome::kDone;
    // Frames are counted on through the request's utterances; the first
    // segment (the sentence start mark) begins at this utterance's frame 0.
    const int base = raw.front().start;
    for (const RawWord& seg : raw) {
      if (seg.text == nullptr) continue;
      std::string word = stripAlternateSuffix(seg.text);
      if (word.empty() || isFiller(word)) continue;
      WordSegment segment;
      segment.substring = word;
      segment.timestamp = region_start + static_cast<double>(seg.start - base) / frame_rate_;
      segment.duration = static_cast<double>(std::max(0, seg.end - seg.start + 1)) / frame_rate_;
      words.push_back(std::move(segment));
    }
    return DecodeOutcome::kDone;
  }

  // The keyphrase search's detections of one utterance; `base` is the
  // search's frame number of the utterance's start. The search may report
  // the phrase again while it is still being said, or just after, over part
  // of it: a detection that starts before the one before it is over, or
  // within as long again after it, is the same moment.
  void addDetections(const std::vector<RawWord>& raw, int base, double region_start,
                     std::vector<WordSegment>& words) const {
    std::vector<RawWord> found = raw;
    std::sort(found.begin(), found.end(),
              [](const RawWord& a, const RawWord& b) { return a.start < b.start; });
    int reach = -1;  // detections starting up to here are the last one again
    for (const RawWord& seg : found) {
      if (seg.text == nullptr || seg.end < seg.start) continue;
      if (seg.start <= reach) {
        reach = std::max(reach, seg.end);
        continue;
      }
      reach = seg.end + (seg.end - seg.start);
      WordSegment segment;
      segment.substring = shown_;
      segment.timestamp = region_start + static_cast<double>(seg.start - base) / frame_rate_;
      segment.duration = static_cast<double>(seg.end - seg.start + 1) / frame_rate_;
      words.push_back(std::move(segment));
    }
  }

  const SpeechModel model_;
  const DecoderUse use_;
  std::set<std::string> fillers_;
  // What a spotting decoder listens for (dictionary words joined by spaces)
  // and how sure it must be (spottingThreshold).
  std::string keyphrase_;
  std::string shown_;  // the phrase's words as the caller spelled them
  double threshold_ = 1;
  // The frames the keyphrase search has searched in this request.
  int searched_frames_ = 0;

  // Every word search is made from it; freed after the decoder.
  LanguageModelPtr language_model_;
  DecoderPtr decoder_;
  int frame_rate_ = 100;

  // One request runs at a time.
  std::mutex request_mutex_;
};

class PocketSphinxSpeechService final : public SpeechService {
 public:
  explicit PocketSphinxSpeechService(std::string data_directory)
      : data_directory_(std::move(data_directory)) {}

  std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) override {
    std::optional<SpeechModel> model = modelFor(locale);
    if (!model) throw noOnDeviceModelError(locale);
    // COLLOQUO_SPEECH_LOG=1 shows why a model did not load.
    auto made = std::make_unique<PocketSphinxRecognizer>(*model, DecoderUse::kTranscribe);
    if (!made->loaded()) throw speechUnavailableError();
    return made;
  }

  std::unique_ptr<SpeechRecognizer> spotter(const std::string& locale,
                                            const std::vector<std::string>& words) override {
    std::optional<SpeechModel> model = modelFor(locale);
    if (!model) throw noOnDeviceModelError(locale);
    auto made = std::make_unique<PocketSphinxRecognizer>(*model, DecoderUse::kSpot);
    if (!made->loaded()) throw speechUnavailableError();
    made->listenFor(words);
    return made;
  }

  // Linux has no speech-permission service.
  SpeechAuthorizationStatus requestAuthorization() override {
    return SpeechAuthorizationStatus::kAuthorized;
  }

  std::optional<SpeechModel> modelForLocale(const std::string& locale) override {
    return modelFor(locale);
  }

  std::unique_ptr<SpeechRecognizer> recognizerForModel(const SpeechModel& model) override {
    auto made = std::make_unique<PocketSphinxRecognizer>(model, DecoderUse::kTranscribe);
    if (!made->loaded()) throw speechUnavailableError();
    return made;
  }

 private:
  // Looked up once per locale, so a warning about the user's model folder
  // appears once however many recognizers are made.
  std::optional<SpeechModel> modelFor(const std::string& locale) {
    std::lock_guard<std::mutex> lock(models_lock_);
    auto found = models_.find(locale);
    if (found == models_.end()) {
      found = models_.emplace(locale, findSpeechModel(data_directory_, kSystemSpeechModelRoot,
                                                      locale)).first;
    }
    return found->second;
  }

  std::string data_directory_;
  std::mutex models_lock_;
  std::map<std::string, std::optional<SpeechModel>> models_;
};

}  // namespace

std::unique_ptr<SpeechService> newPocketSphinxSpeechService(const std::string& data_directory) {
  return std::make_unique<PocketSphinxSpeechService>(data_directory);
}

}  // namespace colloquo
