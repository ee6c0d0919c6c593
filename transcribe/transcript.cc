#include "transcribe/transcript.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "export/composition.h"
#include "library/errors.h"
#include "library/index_update.h"
#include "library/package.h"
#include "library/progress.h"
#include "library/storage.h"
#include "library/temporary_files.h"
#include "library/utf8.h"
#include "library/uuid.h"
#include "media/probe.h"
#include "transcribe/engine.h"
#include "transcribe/markdown.h"
#include "transcribe/recognition.h"
#include "transcribe/speech_recognizer.h"
#include "transcribe/whisper_runner.h"

namespace colloquo {
namespace {

constexpr const char* kSystemSpeakerLabel = "面试官 / 对方";
constexpr const char* kOtherSpeakerLabel = "我";
// Only the first two sources (system and microphone) are transcribed.
constexpr size_t kTranscribedSources = 2;

std::string speakerLabel(const std::string& role) {
  return role == "system" ? kSystemSpeakerLabel : kOtherSpeakerLabel;
}

// The part of a source's track that holds its audio on the track's own time
// line; the track's start already reflects a leading empty edit.
struct SpeechRange {
  double start = 0;
  double duration = 0;
};

std::optional<SpeechRange> speechRange(const MediaTrack& track) {
  double start = track.timeRange.start;
  double end = track.timeRange.end();
  double duration = end - start;
  if (!std::isfinite(start) || !(duration > 0)) return std::nullopt;
  return SpeechRange{start, duration};
}

std::string percent(double fraction) {
  if (!std::isfinite(fraction)) fraction = 0;
  return std::to_string(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100)) + "%";
}

}  // namespace

TranscriptResult transcribeRecording(const Context& ctx, const Recording& recording,
                                     const std::string& language,
                                     const std::string& engine_choice, bool force) {
  if (language != "zh-CN" && language != "en-US") {
    throw CLIError("--lang must be zh-CN or en-US.");
  }
  if (engine_choice != "auto" && engine_choice != "whisper" && engine_choice != "apple") {
    throw CLIError("--engine must be auto, whisper, or apple.");
  }

  std::string transcript_path = cachedTranscriptURL(ctx, recording);
  if (!force && fileExists(transcript_path)) {
    recordProductInIndex(ctx, recording, "transcriptPath", transcript_path);
    std::string markdown = readFileBytes(transcript_path);
    if (!isValidUTF8(markdown)) {
      throw PlatformError(transcript_path, "The file is not valid UTF-8 text");
    }
    return TranscriptResult{transcript_path, markdown, true};
  }

  AudioSourceSet audio = loadAudioSources(*ctx.media, recording.url);
  if (audio.sources.empty()) throw CLIError("This recording has no audio.");

  Engine engine = selectEngine(ctx, engine_choice);

  std::unique_ptr<SpeechRecognizer> recognizer;
  if (engine.name == "apple") {
    recognizer = ctx.speech != nullptr ? ctx.speech->recognizerForLocale(language) : nullptr;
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
  }

  const std::string temporary_directory = temporaryDirectory(ctx);
  ensurePrivateDirectory(temporary_directory);
  TemporaryFolder work(appendPath(temporary_directory, "colloquo-" + newUUIDString()));

  size_t source_count = audio.sources.size();
  if (source_count >= 3) {
    writeStderrLine("Speaker transcript uses Tracks 0 and 1 only; mixed export contains all " +
                    std::to_string(source_count) + " tracks.");
  }
  bool dual_track = hasSystemAndMic(audio.sources);
  bool labelled = dual_track || isRecorderPackage(recording.url);
  size_t transcribed = std::min(source_count, kTranscribedSources);

  std::vector<Segment> segments;
  {
    ProgressLine progress("Transcribing");
    for (size_t i = 0; i < transcribed; ++i) {
      const AudioSource& source = audio.sources[i];
      std::optional<SpeechRange> range = speechRange(source.track);
      if (!range) continue;
      std::string what = source.role + " audio (" + std::to_string(i + 1) + "/" +
                         std::to_string(transcribed) + ")";
      progress.update(what + ": preparing");

      AudioComposition composition;
      composition.placements.push_back(
          AudioPlacement{source.track, range->start, range->duration, 0.0, 1.0f});
      composition.durationSeconds = range->duration;
      ExportSession session{composition, std::nullopt};
      std::string speech_file = appendPath(work.path(), "speech-" + source.role + ".m4a");
      runExport(ctx, session, speech_file,
                [&](double fraction) { progress.update(what + ": preparing " + percent(fraction)); });

      progress.update(what);
      std::vector<Segment> found =
          recognizer != nullptr
              ? recognizeInSlices(ctx, speech_file, *recognizer, work.path())
              : runWhisper(ctx, speech_file, engine, language, work.path(), WhisperLimits(),
                           [&] { progress.update(what); });

      for (const Segment& segment : found) {
        std::optional<std::string> speaker;
        if (labelled) speaker = speakerLabel(source.role);
        segments.push_back(Segment{segment.seconds + range->start, segment.text, speaker});
      }
    }
  }

  std::string markdown = renderTranscriptMarkdown(lastPathComponent(recording.url),
                                                  audio.durationSeconds, dual_track,
                                                  engine.name, language, segments);
  writePrivateFile(markdown, transcript_path);
  recordProductInIndex(ctx, recording, "transcriptPath", transcript_path);
  return TranscriptResult{transcript_path, markdown, false};
}

}  // namespace colloquo
