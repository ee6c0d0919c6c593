#include "transcribe/transcript.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "library/errors.h"
#include "library/index_update.h"
#include "library/package.h"
#include "library/progress.h"
#include "library/storage.h"
#include "library/temporary_files.h"
#include "library/utf8.h"
#include "media/probe.h"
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
                                     bool force) {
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
  std::unique_ptr<TranscriptionEngine> transcriber =
      makeTranscriptionEngine(media, speech, engine, language);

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

  Transcription transcription;
  {
    ProgressLine progress("Transcribing");
    transcription = transcriber->transcribe(sources, work.path(), progress);
  }
  for (const std::string& warning : transcription.warnings) writeStderrLine(warning);
  std::vector<std::vector<Segment>>& found = transcription.sources;

  // Placed and labelled in place: the texts are not copied.
  std::vector<Segment> segments;
  for (size_t s = 0; s < sources.size() && s < found.size(); ++s) {
    for (Segment& segment : found[s]) {
      segment.seconds += sources[s].range.start;
      if (labelled) segment.speaker = speakerLabel(sources[s].role);
    }
    if (segments.empty()) {
      segments = std::move(found[s]);
    } else {
      segments.insert(segments.end(), std::make_move_iterator(found[s].begin()),
                      std::make_move_iterator(found[s].end()));
    }
  }

  std::string markdown = renderTranscriptMarkdown(lastPathComponent(recording.url),
                                                  audio.durationSeconds, dual_track,
                                                  engine.name, language, segments);
  writePrivateFile(markdown, transcript_path);
  recordProductInIndex(locations, recording, "transcriptPath", transcript_path);
  return TranscriptResult{transcript_path, markdown, false};
}

}  // namespace colloquo
