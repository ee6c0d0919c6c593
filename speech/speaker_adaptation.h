// Unsupervised speaker adaptation: the on-device acoustic model learns one
// voice from the words a first pass recognized in that voice, so a second
// pass over the same audio recognizes it better.
//
// The stock model is trained on many voices; one speaker's vowels, pitch
// and microphone sit off its averages. The first pass's words are mostly
// right, so aligning them to the audio shows where that voice's sounds lie:
// MLLR moves every Gaussian by a few shared linear transforms (robust with
// little speech and with wrong words), MAP moves each Gaussian that the
// speech reached towards what it heard (far better once there is a lot of
// speech, even with a first pass that has half its words wrong). Below
// about 40 s of recognized speech neither helps and the first pass stands
// (bench/speech_tuning_bench.sh measured these thresholds; speech/
// recognition.h recognizes a side once more with the adapted model).
//
// The statistics come from SphinxTrain's `bw`, `mllr_solve` and `map_adapt`,
// run as child processes (library/subprocess.h); the features they read are
// computed in this process with the decoder's own front end. Everything lives
// in the run's private work folder.
#ifndef COLLOQUO_SPEECH_SPEAKER_ADAPTATION_H_
#define COLLOQUO_SPEECH_SPEAKER_ADAPTATION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/deadline.h"
#include "speech/speech_models.h"
#include "speech/speech_recognizer.h"

namespace colloquo {

enum class AdaptationMethod { kNone, kMllr, kMap };

// Seconds of recognized words (the sum of the first pass's word durations)
// from which a side is adapted with MLLR, and from which with MAP instead.
// Measured by bench/speech_tuning_bench.sh side-length on voices and text of
// its own, forcing each method at every length: on sides cut to 20 s (about
// 16 s of words) MLLR cost one voice 20 points of word error rate and gained
// the other 16, and it made LibriVox's 22 s of human read speech worse, while
// from 40-s cuts on it gained on both voices; MAP (then learning from the
// words of an MLLR pass) gained over MLLR alone from 60-s cuts on.
//
// MAP learns from the first pass's words, and a side is recognized once
// more. Adapting by MLLR, recognizing the side again and giving MAP the
// words of that pass had, on the same study's 90-, 150- and 300-s cuts of
// both voices, 40.7% word error rate at 2.09 times the processor time of
// one pass; MAP straight from the first pass 41.8% at 1.37 to 1.58 times
// (the pass with the MLLR model costs about as much as the first; one with
// a MAP model, much sharper, half as much or less). MAP on means moved by
// an MLLR transform of the same words did worse (43.3%), so did a second
// alignment and MAP on the same words, and so did narrower beams for the
// adapted pass (49.4% at 1e-40) for little less processor time; a second
// MAP pass from the words of the first had 36.5% at 2.2 times.
inline constexpr double kMllrFromSpeechSeconds = 40.0;
inline constexpr double kMapFromSpeechSeconds = 60.0;

// The method for a side with `speech_seconds` of recognized words.
AdaptationMethod adaptationMethodFor(double speech_seconds);

// One stretch of a side's audio (a slice, as the first pass decoded it) with
// the words the first pass recognized in it, timed on the stretch's own time
// line. The samples are fetched when needed, one piece at a time, so a long
// side is never held in memory whole.
struct AdaptationPiece {
  std::function<SpeechSamples()> samples;
  std::vector<WordSegment> words;
};

// The model a second pass decodes with: an acoustic model folder and, for
// MLLR, a transform file applied on top of it.
struct AdaptedModel {
  AdaptationMethod method = AdaptationMethod::kNone;
  std::string acoustic;
  std::string transform;  // empty unless MLLR
};

// An adaptation that could not be made: the side keeps its first pass.
class AdaptationFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by adapt() when its cancel flag stops it.
struct AdaptationCancelled {};

// Where Debian's sphinxtrain installs its programs, and the program that
// turns a binary model definition into the text one they read.
inline constexpr const char* kSphinxTrainPrograms = "/usr/lib/sphinxtrain";
inline constexpr const char* kModelDefinitionConverter = "/usr/bin/pocketsphinx_mdef_convert";

struct AdaptationTools {
  std::string programs = kSphinxTrainPrograms;    // bw, mllr_solve, map_adapt
  std::string converter = kModelDefinitionConverter;
  // Each program's running time (the time this process runs: a stopped
  // process does not count) before it is ended and the adaptation fails.
  double programSeconds = 600;
};

// Adapts the acoustic model of `model` to one voice at a time. What every
// side shares (the text model definition, the mixture weights as the
// training programs read them) is made once, by the first adapt(). Sides
// may adapt at the same time from different threads.
class SpeakerAdapter {
 public:
  // `dictionaries`: pronunciation files for the words of the first pass
  // (the model's own first); `work_directory`: the run's private folder,
  // under which each side gets a folder of its own.
  SpeakerAdapter(SpeechModel model, std::vector<std::string> dictionaries,
                 std::string work_directory, AdaptationTools tools = AdaptationTools());
  ~SpeakerAdapter();
  SpeakerAdapter(const SpeakerAdapter&) = delete;
  SpeakerAdapter& operator=(const SpeakerAdapter&) = delete;

  // The model adapted with `method` (kMllr or kMap) to the voice of
  // `pieces`, in a folder named after `name` (a plain file name, unique per
  // side). Fails with AdaptationFailed when a program fails, runs out of
  // time, or leaves a model that is not whole and finite; with
  // AdaptationCancelled, promptly, once `cancel` is set.
  AdaptedModel adapt(const std::string& name, const std::vector<AdaptationPiece>& pieces,
                     AdaptationMethod method, const CancelFlag& cancel);

 private:
  struct Shared;
  const Shared& shared(const CancelFlag& cancel);

  const SpeechModel model_;
  const std::vector<std::string> dictionaries_;
  const std::string work_directory_;
  const AdaptationTools tools_;
  std::mutex shared_lock_;
  std::unique_ptr<Shared> shared_;
};

// Writes the mixture weights of a PocketSphinx `sendump` (8-bit quantized,
// as the decoder maps them) as the 32-bit float `mixture_weights` file the
// training programs read. PlatformError when `sendump` cannot be read or is
// not a sendump.
void writeMixtureWeightsFromSendump(const std::string& sendump, const std::string& output);

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_SPEAKER_ADAPTATION_H_
