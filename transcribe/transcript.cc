#include "transcribe/transcript.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "library/errors.h"
#include "library/index_update.h"
#include "library/package.h"
#include "library/paths.h"
#include "library/progress.h"
#include "library/storage.h"
#include "library/temporary_files.h"
#include "library/utf8.h"
#include "media/probe.h"
#include "speech/notes_model.h"
#include "transcribe/engine.h"
#include "transcribe/markdown.h"
#include "transcribe/transcription_engine.h"

namespace colloquo {
namespace {

// Only the first two sources (system and microphone) are transcribed.
constexpr size_t kTranscribedSources = 2;

std::string speakerLabel(const std::string& role) {
  return std::string(role == "system" ? kSystemSpeakerLabel : kOtherSpeakerLabel);
}

// The part of a source's track that holds its audio on the track's own time
// line; the track's start already reflects a leading empty edit.
std::optional<TimeRange> speechRange(const MediaTrack& track) {
  double start = track.timeRange.start;
  double end = track.timeRange.end();
  double duration = end - start;
  if (!std::isfinite(start) || !(duration > 0)) return std::nullopt;
  return TimeRange{start, duration};
}

}  // namespace

TranscriptResult transcribeRecording(const Locations& locations, MediaFramework& media,
                                     SpeechService& speech, const Recording& recording,
                                     TranscriptLanguage language_choice, EngineChoice engine_choice,
                                     bool force, const OnDeviceRequest& on_device) {
  const std::string language = localeIdentifier(language_choice);
  std::string transcript_path = cachedTranscriptURL(locations, recording);
  if (!force && fileExists(transcript_path)) {
    recordProductInIndex(locations, recording, "transcriptPath", transcript_path);
    std::string markdown = readFileBytes(transcript_path);
    if (!isValidUTF8(markdown)) {
      throw PlatformError(transcript_path, "The file is not valid UTF-8 text");
    }
    return TranscriptResult{transcript_path, markdown, true};
  }

  AudioSourceSet audio = loadAudioSources(media, recording.url);
  if (audio.sources.empty()) throw CLIError("This recording has no audio.");

  Engine engine = selectEngine(locations, engine_choice);
  OnDeviceOptions options;
  options.secondPass = !on_device.onePass;
  options.notes = on_device.notes;
  options.vocabulary = appendPath(locations.dataDirectory, kVocabularyFileName);
  std::unique_ptr<TranscriptionEngine> transcriber =
      makeTranscriptionEngine(media, speech, engine, language, options);

  TemporaryFolder work = newWorkFolder(temporaryDirectory(locations));

  size_t source_count = audio.sources.size();
  if (source_count >= 3) {
    writeStderrLine("Speaker transcript uses Tracks 0 and 1 only; mixed export contains all " +
                    std::to_string(source_count) + " tracks.");
  }
  bool dual_track = hasSystemAndMic(audio.sources);
  bool labelled = dual_track || isRecorderPackage(recording.url);
  size_t transcribed = std::min(source_count, kTranscribedSources);

  std::vector<TranscribedSource> sources;
  for (size_t i = 0; i < transcribed; ++i) {
    const AudioSource& source = audio.sources[i];
    std::optional<TimeRange> range = speechRange(source.track);
    if (!range) continue;
    sources.push_back(TranscribedSource{source.track, *range, source.role,
                                        source.role + " audio (" + std::to_string(i + 1) + "/" +
                                            std::to_string(transcribed) + ")"});
  }

  std::vector<std::vector<Segment>> found;
  {
    ProgressLine progress("Transcribing");
    found = transcriber->transcribe(sources, work.path(), progress);
  }

  std::vector<Segment> segments;
  for (size_t s = 0; s < sources.size() && s < found.size(); ++s) {
    for (const Segment& segment : found[s]) {
      std::optional<std::string> speaker;
      if (labelled) speaker = speakerLabel(sources[s].role);
      segments.push_back(Segment{segment.seconds + sources[s].range.start, segment.text, speaker});
    }
  }

  std::string markdown = renderTranscriptMarkdown(lastPathComponent(recording.url),
                                                  audio.durationSeconds, dual_track,
                                                  engine.name, language, segments);
  writePrivateFile(markdown, transcript_path);
  recordProductInIndex(locations, recording, "transcriptPath", transcript_path);
  return TranscriptResult{transcript_path, markdown, false};
}

TranscriptProduct transcriptCommand(const Locations& locations, MediaFramework& media,
                                    SpeechService& speech, const Recording& recording,
                                    const TranscriptRequest& request) {
  if (request.output) checkTranscriptOutput(recording, *request.output, request.format);
  TranscriptResult result =
      transcribeRecording(locations, media, speech, recording, request.language, request.engine,
                          request.force, request.onDevice);

  // Subtitles are made from the transcript's own segments; cues end at the
  // recording's end, which the Markdown gives only to the second.
  std::string text = result.markdown;
  if (request.format != TranscriptFormat::markdown) {
    const double duration = loadAudioSources(media, recording.url).durationSeconds;
    text = renderSubtitles(readTranscriptSegments(result.markdown), duration, request.format);
  }
  if (request.output) writePrivateFile(text, *request.output);
  return TranscriptProduct{std::move(result), std::move(text)};
}

Json transcriptDocument(const Recording& recording, const TranscriptRequest& request,
                        const TranscriptProduct& product) {
  Json object{
      {"id", recording.id},
      {"transcriptPath", product.transcript.transcriptURL},
      {"markdown", product.transcript.markdown},
      {"cached", product.transcript.cached},
  };
  if (request.format != TranscriptFormat::markdown) {
    object["format"] = formatExtension(request.format);
    if (!request.output) object["subtitles"] = product.text;
  }
  if (request.output) object["outputPath"] = *request.output;
  return object;
}

std::string transcriptLines(const TranscriptRequest& request, const TranscriptProduct& product) {
  if (request.output) return *request.output + "\n";
  if (request.format != TranscriptFormat::markdown) return product.text;
  return product.transcript.transcriptURL + "\n\n" + product.transcript.markdown + "\n";
}

}  // namespace colloquo
