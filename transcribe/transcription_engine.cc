#include "transcribe/transcription_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <optional>

#include "library/errors.h"
#include "library/paths.h"
#include "library/uuid.h"
#include "library/worker_count.h"
#include "library/safe_writes.h"
#include "speech/notes_model.h"
#include "speech/pronunciation.h"
#include "speech/recognition.h"
#include "speech/speaker_adaptation.h"
#include "speech/speech_recognizer.h"
#include "whisper/speech_in_wav.h"
#include "whisper/wav_writer.h"
#include "whisper/whisper_model.h"
#include "whisper/whisper_runner.h"

namespace colloquo {
namespace {

// How warnings name a side.
std::string sideName(const std::string& role) {
  if (role == "system") return "the system audio";
  if (role == "mic") return "the microphone audio";
  return "the audio";
}

class OnDeviceEngine : public TranscriptionEngine {
 public:
  OnDeviceEngine(MediaFramework& media, SpeechService& speech, std::string language,
                 std::unique_ptr<SpeechRecognizer> recognizer, OnDeviceOptions options)
      : media_(media), speech_(speech), language_(std::move(language)),
        recognizer_(std::move(recognizer)), options_(std::move(options)) {}

  Transcription transcribe(const std::vector<TranscribedSource>& sources,
                           const std::string& work_directory, ProgressLine& progress) override {
    std::vector<SpeechSource> speech;
    RecognitionProgress none;
    for (const TranscribedSource& source : sources) {
      speech.push_back(SpeechSource{source.track, source.range, std::nullopt});
      // The microphone may hear the system audio played in the room.
      if (source.role == "mic") {
        for (size_t s = 0; s + 1 < speech.size(); ++s) {
          if (sources[s].role == "system") speech.back().hears = s;
        }
      }
      for (const SliceTicks& ticks : sliceTicks(source.range.duration)) {
        ++none.slicesTotal;
        none.secondsTotal += ticks.length / kSliceTimescale;
      }
    }
    auto warn = [&](const std::string& line) { progress.warn(line); };

    // The model as the recognizers use it: the stock one, with the user's
    // words when there are any.
    std::optional<SpeechModel> stock = speech_.modelForLocale(language_);
    std::optional<SpeechModel> model = stock;
    if (stock) {
      std::vector<std::string> texts;
      if (options_.notes) {
        if (auto text = readNotesFile(*options_.notes, "Notes file")) texts.push_back(*text);
      }
      if (!options_.vocabulary.empty()) {
        if (auto text = readNotesFile(options_.vocabulary, "Vocabulary file", true))
          texts.push_back(*text);
      }
      if (!texts.empty()) {
        const PronunciationDictionary dictionary = PronunciationDictionary::load(stock->dictionary);
        const UserWords words = writeUserWords(texts, dictionary, work_directory, warn);
        model->notes = words.notes;
        model->extraWords = words.extraWords;
      }
    }
    const bool custom = model && !model->notes.empty();
    std::unique_ptr<SpeechRecognizer> first =
        custom ? speech_.recognizerForModel(*model) : nullptr;

    SliceWork work;
    work.first = first ? first.get() : recognizer_.get();
    work.more = [&] {
      return custom ? speech_.recognizerForModel(*model) : speech_.recognizer(language_);
    };
    work.workers = workerCount(kSpeechJobsVariable, none.slicesTotal);
    work.warn = warn;
    std::unique_ptr<SpeakerAdapter> adapter;
    if (options_.secondPass && model) {
      const std::string folder = appendPath(work_directory, "second-pass");
      ensurePrivateDirectory(folder);
      std::vector<std::string> dictionaries = {model->dictionary};
      if (!model->extraWords.empty()) dictionaries.push_back(model->extraWords);
      adapter = std::make_unique<SpeakerAdapter>(*stock, dictionaries, folder);
      SecondPass second;
      second.adapt = [&adapter](size_t source, const std::vector<AdaptationPiece>& pieces,
                                AdaptationMethod method, const CancelFlag& cancel) {
        const char* kind = method == AdaptationMethod::kMap ? "-map" : "-mllr";
        return adapter->adapt("voice-" + std::to_string(source) + kind, pieces, method, cancel);
      };
      second.recognizer = [&](const AdaptedModel& adapted) {
        SpeechModel variation = *model;
        variation.acoustic = adapted.acoustic;
        variation.transform = adapted.transform;
        return speech_.recognizerForModel(variation);
      };
      for (const TranscribedSource& source : sources) second.names.push_back(sideName(source.role));
      second.folder = folder;
      work.second = std::move(second);
    }
    const auto start = std::chrono::steady_clock::now();
    work.progress = [&](const RecognitionProgress& p) {
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      progress.show(recognitionProgressText(p, elapsed.count()));
    };
    progress.show(recognitionProgressText(none, 0));
    return Transcription{recognizeInSlices(media_, speech, work), {}};
  }

 private:
  MediaFramework& media_;
  SpeechService& speech_;
  const std::string language_;
  std::unique_ptr<SpeechRecognizer> recognizer_;
  const OnDeviceOptions options_;
};


// "about 42 s", "about 12 min".
std::string aboutDuration(double seconds) {
  if (seconds < 120) return "about " + std::to_string(std::lround(seconds)) + " s";
  return "about " + std::to_string(std::lround(seconds / 60)) + " min";
}

// The engine's threads for each of `runs` runs side by side: the machine's
// hardware threads shared out, at least one each. A run on its own keeps the
// engine's default (0): its threads wait by spinning, so more of them than it
// gains from only slows it on a busy machine.
int threadsPerRun(size_t runs) {
  if (runs < 2) return 0;
  unsigned hardware = std::thread::hardware_concurrency();
  if (hardware == 0) hardware = 1;
  return static_cast<int>(std::max<size_t>(1, hardware / std::max<size_t>(1, runs)));
}

// Every source has a thread of its own: its audio goes straight from the
// recording to a 16 kHz WAV and the engine runs on that WAV at once, so the
// sources' conversions and engine runs all overlap. The first failure stops
// the other sides.
class WhisperEngine : public TranscriptionEngine {
 public:
  WhisperEngine(MediaFramework& media, Engine engine, std::string language)
      : media_(media),
        engine_{engine.name, std::move(engine.executable), std::move(engine.model)},
        language_(std::move(language)) {}

  Transcription transcribe(const std::vector<TranscribedSource>& sources,
                           const std::string& work_directory, ProgressLine& progress) override {
    const size_t n = sources.size();
    std::vector<Side> sides(n);
    std::atomic<bool> stop{false};
    // Guards the sides, the count of finished sides, the first error and the
    // progress line, which every thread draws on.
    std::mutex mutex;
    std::condition_variable all_finished;
    size_t finished = 0;
    std::exception_ptr first_error;
    auto line = [&] {
      std::string text;
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) text += ", ";
        text += sources[i].label + " " + sides[i].state;
      }
      return text;
    };
    // A side's new state is drawn by the thread that reached it, before it
    // goes on, so no state is missed on the line.
    auto set_state = [&](size_t i, const char* state) {
      std::lock_guard<std::mutex> lock(mutex);
      sides[i].state = state;
      progress.show(line());
    };

    WhisperRun run;  // shared by the side threads: declared before them
    run.threads = threadsPerRun(n);
    run.stop = &stop;
    auto side = [&](size_t i) {
      try {
        std::string wav = appendPath(work_directory, "input-" + newUUIDString() + ".wav");
        // "converting 1:30 of 10:00": the line moves from the first second.
        const std::string of = " of " + minutesAndSeconds(sources[i].range.duration);
        long shown = -1;
        double seconds = convertRangeToWAV(
            media_, sources[i].track, sources[i].range, wav, [&](double converted) {
              if (static_cast<long>(converted) == shown) return;
              shown = static_cast<long>(converted);
              std::lock_guard<std::mutex> lock(mutex);
              sides[i].state = "converting " + minutesAndSeconds(converted) + of;
              progress.update(line());
            });
        if (stop) throw WhisperStopped();
        set_state(i, "transcribing");
        std::vector<Segment> segments =
            runWhisperOnWAV(engine_, wav, seconds, language_, work_directory, run);
        // Nothing heard: silence, or speech the engine missed.
        const double unheard = hasWords(segments) ? 0 : speechSecondsInWAV(wav);
        std::lock_guard<std::mutex> lock(mutex);
        sides[i].segments = std::move(segments);
        sides[i].unheardSpeechSeconds = unheard;
        sides[i].state = "done";
      } catch (const WhisperStopped&) {
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!first_error) first_error = std::current_exception();
        stop = true;
      }
      std::lock_guard<std::mutex> lock(mutex);
      ++finished;
      all_finished.notify_one();
    };

    {
      std::lock_guard<std::mutex> lock(mutex);
      for (Side& s : sides) s.state = "converting";
      progress.show(line());
    }
    std::vector<std::thread> threads;
    try {
      for (size_t i = 0; i < n; ++i) threads.emplace_back(side, i);
      // The elapsed time on the line moves on while the engines run.
      std::unique_lock<std::mutex> lock(mutex);
      while (!all_finished.wait_for(lock, std::chrono::milliseconds(100),
                                    [&] { return finished == threads.size(); })) {
        progress.update(line());
      }
    } catch (...) {
      // Nothing may leave while a side thread still uses this frame.
      stop = true;
      for (std::thread& thread : threads) thread.join();
      throw;
    }
    for (std::thread& thread : threads) thread.join();
    if (first_error) std::rethrow_exception(first_error);
    Transcription result;
    result.warnings = unheardSpeech(sources, sides);
    for (Side& s : sides) result.sources.push_back(std::move(s.segments));
    return result;
  }

 private:
  struct Side {
    std::string state = "waiting";
    std::vector<Segment> segments;
    double unheardSpeechSeconds = 0;  // speech in a side the engine gave no words for
  };

  static bool hasWords(const std::vector<Segment>& segments) {
    return std::any_of(segments.begin(), segments.end(),
                       [](const Segment& s) { return !s.text.empty(); });
  }

  // The warnings for the sides whose speech the engine missed; fails when
  // that left the transcript without a word.
  std::vector<std::string> unheardSpeech(const std::vector<TranscribedSource>& sources,
                                         const std::vector<Side>& sides) const {
    double missed = 0;
    bool any_words = false;
    std::vector<std::string> warnings;
    const std::string model = engine_.model.value_or("");
    for (size_t i = 0; i < sides.size(); ++i) {
      any_words = any_words || hasWords(sides[i].segments);
      if (sides[i].unheardSpeechSeconds <= kUnheardSpeechSeconds) continue;
      missed += sides[i].unheardSpeechSeconds;
      warnings.push_back(engine_.name + " heard no words in " +
                         aboutDuration(sides[i].unheardSpeechSeconds) + " of speech in the " +
                         sources[i].role + " audio with the model " + model +
                         "; that side of the transcript is empty.");
    }
    if (missed > 0 && !any_words) {
      throw CLIError(engine_.name + " heard no words in " + aboutDuration(missed) +
                     " of speech with the model " + model +
                     "; no transcript was saved. Check that the model file is whole and made "
                     "for " + engine_.name + ", or try --engine apple.");
    }
    return warnings;
  }

  MediaFramework& media_;
  const WhisperProgram engine_;
  const std::string language_;
};

std::unique_ptr<TranscriptionEngine> makeOnDevice(MediaFramework& media, SpeechService& speech,
                                                  const Engine&, const std::string& language,
                                                  const OnDeviceOptions& options) {
  // A recognizer with its model loaded before anything else: no model, or
  // one that does not load, fails before speech permission is asked for.
  std::unique_ptr<SpeechRecognizer> recognizer = speech.recognizer(language);
  authorizeSpeech(speech);
  return std::make_unique<OnDeviceEngine>(media, speech, language, std::move(recognizer), options);
}

std::unique_ptr<TranscriptionEngine> makeWhisper(MediaFramework& media, SpeechService&,
                                                 const Engine& engine,
                                                 const std::string& language,
                                                 const OnDeviceOptions&) {
  // An English-only model writes English under any other language's header.
  if (engine.name == "whisper-cli" && engine.model && whisperLanguage(language) != "en" &&
      ggmlModelIsEnglishOnly(*engine.model).value_or(false)) {
    const EngineKind* kind = findEngineKind(engine.name);
    throw CLIError(*engine.model + " is an English-only Whisper model; it cannot transcribe " +
                   language + ". Add --lang en-US if the speech is English, or set " +
                   std::string(kind->modelVariable) + " to a multilingual model.");
  }
  return std::make_unique<WhisperEngine>(media, engine, language);
}

// How each family of kEngineKinds is made.
struct EngineMaker {
  EngineFamily family;
  std::unique_ptr<TranscriptionEngine> (*make)(MediaFramework&, SpeechService&, const Engine&,
                                               const std::string&, const OnDeviceOptions&);
};
constexpr EngineMaker kMakers[] = {
    {EngineFamily::onDevice, makeOnDevice},
    {EngineFamily::whisper, makeWhisper},
};

}  // namespace

std::unique_ptr<TranscriptionEngine> makeTranscriptionEngine(MediaFramework& media,
                                                             SpeechService& speech,
                                                             const Engine& engine,
                                                             const std::string& language,
                                                             const OnDeviceOptions& options) {
  if (const EngineKind* kind = findEngineKind(engine.name)) {
    for (const EngineMaker& maker : kMakers) {
      if (maker.family == kind->family) {
        return maker.make(media, speech, engine, language, options);
      }
    }
  }
  throw CLIError("--engine must be " + engineChoiceList() + ".");
}

}  // namespace colloquo
