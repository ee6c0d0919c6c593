#include "transcribe/transcription_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include "export/composition.h"
#include "library/errors.h"
#include "library/storage.h"
#include "library/worker_count.h"
#include "transcribe/recognition.h"
#include "transcribe/speech_recognizer.h"
#include "transcribe/whisper_runner.h"

namespace colloquo {
namespace {

// Caps the number of slices recognized at once (1: one after another).
constexpr const char* kSpeechJobsVariable = "COLLOQUO_SPEECH_JOBS";

// "m:ss", minutes not wrapped into hours.
std::string minutesAndSeconds(double seconds) {
  long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long>(seconds) : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

// "14/160 slices, 10:30 of 120:00 audio, about 3:40 left"; the estimate
// appears once a slice has finished.
std::string progressText(const RecognitionProgress& p, double elapsed_seconds) {
  std::string text = std::to_string(p.slicesDone) + "/" + std::to_string(p.slicesTotal) +
                     " slices, " + minutesAndSeconds(p.secondsDone) + " of " +
                     minutesAndSeconds(p.secondsTotal) + " audio";
  if (p.secondsDone > 0 && p.slicesDone < p.slicesTotal) {
    double left = elapsed_seconds * (p.secondsTotal - p.secondsDone) / p.secondsDone;
    text += ", about " + minutesAndSeconds(std::ceil(left)) + " left";
  }
  return text;
}

class OnDeviceEngine : public TranscriptionEngine {
 public:
  OnDeviceEngine(const Context& ctx, std::string language,
                 std::unique_ptr<SpeechRecognizer> recognizer)
      : ctx_(ctx), language_(std::move(language)), recognizer_(std::move(recognizer)) {}

  std::vector<std::vector<Segment>> transcribe(const std::vector<TranscribedSource>& sources,
                                               const std::string&,
                                               ProgressLine& progress) override {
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
    SliceWork work;
    work.first = recognizer_.get();
    work.more = [this] { return ctx_.speech->recognizerForLocale(language_); };
    work.workers = workerCount(kSpeechJobsVariable, none.slicesTotal);
    const auto start = std::chrono::steady_clock::now();
    work.progress = [&](const RecognitionProgress& p) {
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      progress.show(progressText(p, elapsed.count()));
    };
    progress.show(progressText(none, 0));
    return recognizeInSlices(*ctx_.media, speech, work);
  }

 private:
  const Context& ctx_;
  const std::string language_;
  std::unique_ptr<SpeechRecognizer> recognizer_;
};

std::string percent(double fraction) {
  if (!std::isfinite(fraction)) fraction = 0;
  return std::to_string(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100)) + "%";
}

class WhisperEngine : public TranscriptionEngine {
 public:
  WhisperEngine(const Context& ctx, Engine engine, std::string language)
      : ctx_(ctx), engine_(std::move(engine)), language_(std::move(language)) {}

  std::vector<std::vector<Segment>> transcribe(const std::vector<TranscribedSource>& sources,
                                               const std::string& work_directory,
                                               ProgressLine& progress) override {
    std::vector<std::vector<Segment>> results;
    for (const TranscribedSource& source : sources) {
      const std::string& what = source.label;
      progress.show(what + ": preparing");
      AudioComposition composition;
      composition.placements.push_back(
          AudioPlacement{source.track, source.range.start, source.range.duration, 0.0, 1.0f});
      composition.durationSeconds = source.range.duration;
      ExportSession session{composition, std::nullopt};
      std::string speech_file = appendPath(work_directory, "speech-" + source.role + ".m4a");
      runExport(ctx_, session, speech_file, [&](double fraction) {
        progress.update(what + ": preparing " + percent(fraction));
      });
      progress.show(what);
      results.push_back(runWhisper(ctx_, speech_file, engine_, language_, work_directory,
                                   WhisperLimits(), [&] { progress.update(what); }));
    }
    return results;
  }

 private:
  const Context& ctx_;
  const Engine engine_;
  const std::string language_;
};

std::unique_ptr<TranscriptionEngine> makeOnDevice(const Context& ctx, const Engine&,
                                                  const std::string& language) {
  std::unique_ptr<SpeechRecognizer> recognizer =
      ctx.speech != nullptr ? ctx.speech->recognizerForLocale(language) : nullptr;
  if (recognizer == nullptr || !recognizer->supportsOnDeviceRecognition()) {
    throw CLIError("Apple on-device recognition is unavailable for " + language +
                   ". Enable/download that language through macOS, or supply a local "
                   "Whisper model; this private CLI will not upload audio.");
  }
  authorizeSpeech(*ctx.speech);
  if (!recognizer->isAvailable()) {
    throw CLIError(
        "Apple speech recognition is currently unavailable. Retry later or use a local "
        "Whisper model.");
  }
  return std::make_unique<OnDeviceEngine>(ctx, language, std::move(recognizer));
}

std::unique_ptr<TranscriptionEngine> makeWhisper(const Context& ctx, const Engine& engine,
                                                 const std::string& language) {
  return std::make_unique<WhisperEngine>(ctx, engine, language);
}

// Every engine selectEngine can name.
struct EngineEntry {
  const char* name;
  std::unique_ptr<TranscriptionEngine> (*make)(const Context&, const Engine&,
                                               const std::string&);
};
constexpr EngineEntry kEngines[] = {
    {"apple", makeOnDevice},
    {"mlx_whisper", makeWhisper},
    {"whisper-cli", makeWhisper},
};

}  // namespace

std::unique_ptr<TranscriptionEngine> makeTranscriptionEngine(const Context& ctx,
                                                             const Engine& engine,
                                                             const std::string& language) {
  for (const EngineEntry& entry : kEngines) {
    if (engine.name == entry.name) return entry.make(ctx, engine, language);
  }
  throw CLIError("--engine must be auto, whisper, or apple.");
}

}  // namespace colloquo
