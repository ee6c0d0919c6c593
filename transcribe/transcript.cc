// The transcript command: cache reuse, the sides of a recording transcribed
// and labelled, the Markdown and its segment times written.
#include "transcribe/transcript.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "library/cache_layout.h"
#include "library/errors.h"
#include "library/file_handles.h"
#include "library/index_update.h"
#include "library/locations.h"
#include "library/package.h"
#include "library/paths.h"
#include "library/progress.h"
#include "library/safe_writes.h"
#include "library/temporary_files.h"
#include "library/utf8.h"
#include "media/probe.h"
#include "speech/notes_model.h"
#include "speech/speech_recognizer.h"
#include "transcribe/engine.h"
#include "transcribe/markdown.h"
#include "transcribe/segment_times.h"
#include "transcribe/transcription_engine.h"

namespace colloquo {
namespace {

// Only the first two sources (system and microphone) are transcribed.
constexpr size_t kTranscribedSources = 2;

// The part of a source's track that holds its audio on the track's own time
// line; the track's start already reflects a leading empty edit.
std::optional<TimeRange> speechRange(const MediaTrack& track) {
  double start = track.timeRange.start;
  double end = track.timeRange.end();
  double duration = end - start;
  if (!std::isfinite(start) || !(duration > 0)) return std::nullopt;
  return TimeRange{start, duration};
}

// The --engine word for an engine name: "apple" or "whisper".
std::string engineWord(std::string_view name) {
  const EngineKind* kind = findEngineKind(name);
  if (kind == nullptr) return std::string(name);
  return kind->family == EngineFamily::onDevice ? "apple" : "whisper";
}

// One line on standard error when the cached transcript was made with
// another --lang, --engine or --mic-track than this run names.
void noteDifferences(const TranscriptHeader& header, const TranscriptRequest& request,
                     const std::string& language) {
  std::string made;
  std::string asked;
  auto differ = [&](const std::string& option, const std::string& was, const std::string& now) {
    made += " " + option + " " + was;
    asked += " " + option + " " + now;
  };
  if (request.languageGiven && header.language && *header.language != language) {
    differ("--lang", *header.language, language);
  }
  if (request.engineGiven && request.engine != EngineChoice::automatic && header.engine &&
      findEngineKind(*header.engine) != nullptr) {
    const std::string was = engineWord(*header.engine);
    const std::string now = request.engine == EngineChoice::apple ? "apple" : "whisper";
    if (was != now) differ("--engine", was, now);
  }
  if (request.micTrack && header.micTrack && *header.micTrack != *request.micTrack) {
    differ("--mic-track", std::to_string(*header.micTrack), std::to_string(*request.micTrack));
  }
  if (made.empty()) return;
  writeStderrLine("The cached transcript was made with" + made + ", not" + asked +
                  "; add --force to transcribe it again.");
}

// A source to transcribe with the side it stands for.
struct Side {
  const AudioSource* source;
  std::string role;
};

// The first two sources, the system audio first (so that the microphone's
// echo of it can be found, and so that equal times list it first); with
// --mic-track, the one it names is the microphone and the other the system
// audio.
std::vector<Side> sidesOf(const std::vector<AudioSource>& sources,
                          std::optional<size_t> mic_track) {
  std::vector<Side> sides;
  if (!mic_track) {
    for (size_t i = 0; i < sources.size() && i < kTranscribedSources; ++i) {
      sides.push_back(Side{&sources[i], sources[i].role});
    }
    return sides;
  }
  if (*mic_track >= sources.size()) {
    const size_t n = sources.size();
    throw CLIError("--mic-track " + std::to_string(*mic_track) +
                   " names a track this recording lacks: it has " + std::to_string(n) +
                   (n == 1 ? " audio track." : " audio tracks."));
  }
  if (sources.size() >= 2) sides.push_back(Side{&sources[1 - *mic_track], "system"});
  sides.push_back(Side{&sources[*mic_track], "mic"});
  return sides;
}

bool isKnownLanguage(const std::string& code) {
  return code == localeIdentifier(TranscriptLanguage::zhCN) ||
         code == localeIdentifier(TranscriptLanguage::enUS);
}

}  // namespace

TranscriptResult transcribeRecording(const Locations& locations, MediaFramework& media,
                                     SpeechService& speech, const Recording& recording,
                                     const TranscriptRequest& request) {
  const std::string language = localeIdentifier(request.language);
  std::string transcript_path = cachedTranscriptURL(locations, recording);
  if (!request.force && fileExists(transcript_path)) {
    recordProductInIndex(locations, recording, "transcriptPath", transcript_path);
    std::string markdown = readFileBytes(transcript_path);
    if (!isValidUTF8(markdown)) {
      throw PlatformError(transcript_path, "The file is not valid UTF-8 text");
    }
    noteDifferences(readTranscriptHeader(markdown), request, language);
    if (request.renameCached && request.speakers) {
      std::string renamed = renameSpeakers(markdown, *request.speakers);
      if (renamed != markdown) {
        writePrivateFile(renamed, transcript_path);
        markdown = std::move(renamed);
      }
    }
    return TranscriptResult{transcript_path, markdown, true};
  }
  // The language of the transcript a --force run replaces.
  std::optional<std::string> replaced_language;
  if (!request.languageGiven && fileExists(transcript_path)) {
    try {
      replaced_language = readTranscriptHeader(readFileBytes(transcript_path)).language;
    } catch (const PlatformError&) {
      // Unreadable: it is replaced all the same.
    }
  }

  AudioSourceSet audio = loadAudioSources(media, recording.url);
  if (audio.sources.empty()) throw CLIError("This recording has no audio.");
  std::vector<Side> sides = sidesOf(audio.sources, request.micTrack);

  Engine engine = selectEngine(locations, request.engine);
  OnDeviceOptions options;
  options.secondPass = !request.onDevice.onePass;
  options.notes = request.onDevice.notes;
  options.vocabulary = appendPath(locations.dataDirectory, kVocabularyFileName);
  std::unique_ptr<TranscriptionEngine> transcriber;
  try {
    transcriber = makeTranscriptionEngine(media, speech, engine, language, options);
  } catch (const LanguageUnavailableError& e) {
    if (!replaced_language || *replaced_language == language ||
        !isKnownLanguage(*replaced_language)) {
      throw;
    }
    throw CLIError(e.message() + " The cached transcript is in " + *replaced_language +
                   ": add --lang " + *replaced_language +
                   " to transcribe it again in that language.");
  }

  TemporaryFolder work = newWorkFolder(temporaryDirectory(locations));

  size_t source_count = audio.sources.size();
  if (source_count >= 3) {
    writeStderrLine("Speaker transcript uses Tracks 0 and 1 only; mixed export contains all " +
                    std::to_string(source_count) + " tracks.");
  }
  bool dual_track = request.micTrack ? sides.size() == 2 : hasSystemAndMic(audio.sources);
  bool labelled = dual_track || isRecorderPackage(recording.url);
  const SpeakerNames names = labelled ? request.speakers.value_or(SpeakerNames()) : SpeakerNames();

  std::vector<TranscribedSource> sources;
  for (size_t i = 0; i < sides.size(); ++i) {
    std::optional<TimeRange> range = speechRange(sides[i].source->track);
    if (!range) continue;
    sources.push_back(TranscribedSource{sides[i].source->track, *range, sides[i].role,
                                        sides[i].role + " audio (" + std::to_string(i + 1) + "/" +
                                            std::to_string(sides.size()) + ")"});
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
    const TimeRange& range = sources[s].range;
    for (Segment& segment : found[s]) {
      segment.seconds += range.start;
      if (labelled) segment.speaker = sources[s].role == "system" ? names.system : names.mic;
      if (segment.end) {
        segment.end = std::max(segment.seconds, std::min(*segment.end, range.duration) + range.start);
      }
    }
    if (segments.empty()) {
      segments = std::move(found[s]);
    } else {
      segments.insert(segments.end(), std::make_move_iterator(found[s].begin()),
                      std::make_move_iterator(found[s].end()));
    }
  }

  std::string markdown = renderTranscriptMarkdown(
      lastPathComponent(recording.url), audio.durationSeconds, dual_track, engine.name, language,
      segments, TranscriptSides{names, request.micTrack.value_or(kDefaultMicTrack)});
  // Times of an earlier transcript must never be read as this one's.
  const std::string times_path = segmentTimesPath(transcript_path);
  std::error_code ignored;
  std::filesystem::remove(times_path, ignored);
  writePrivateFile(markdown, transcript_path);
  try {
    writePrivateFile(segmentTimesText(shownSegments(segments)), times_path);
  } catch (const std::exception& e) {
    writeStderrLine(std::string("Transcript is usable; its segment times were not kept, so ") +
                    "subtitles use whole seconds: " + e.what());
  }
  recordProductInIndex(locations, recording, "transcriptPath", transcript_path);
  return TranscriptResult{transcript_path, markdown, false};
}

TranscriptResult transcribeRecording(const Locations& locations, MediaFramework& media,
                                     SpeechService& speech, const Recording& recording,
                                     TranscriptLanguage language, EngineChoice engine_choice,
                                     bool force, const OnDeviceRequest& on_device) {
  TranscriptRequest request;
  request.language = language;
  request.engine = engine_choice;
  request.force = force;
  request.onDevice = on_device;
  return transcribeRecording(locations, media, speech, recording, request);
}

TranscriptProduct transcriptCommand(const Locations& locations, MediaFramework& media,
                                    SpeechService& speech, const Recording& recording,
                                    const TranscriptRequest& request) {
  if (request.part && request.format == TranscriptFormat::markdown) {
    throw CLIError("--from and --to give a part's subtitles: add --format srt or --format vtt.");
  }
  // A part that does not fit the recording is refused before a long
  // transcription, not after it.
  std::optional<double> duration;
  std::optional<SubtitlePart> part;
  if (request.part) {
    duration = loadAudioSources(media, recording.url).durationSeconds;
    const Part range = partWithin(*request.part, *duration);
    part = SubtitlePart{range.from, range.to};
  }
  if (request.output) checkTranscriptOutput(recording, *request.output, request.format);
  TranscriptResult result = transcribeRecording(locations, media, speech, recording, request);

  // Subtitles are made from the transcript's own segments, with the times
  // kept beside it; cues end at the recording's end, which the Markdown gives
  // only to the second.
  std::string text = result.markdown;
  if (request.format != TranscriptFormat::markdown) {
    if (!duration) duration = loadAudioSources(media, recording.url).durationSeconds;
    text = renderSubtitles(
        readSegmentsWithTimes(result.markdown, segmentTimesPath(result.transcriptURL)), *duration,
        request.format, part);
  }
  // The file named with --out may have changed while the transcript was
  // made: the same rules hold at the moment it is replaced (the transcript
  // itself is already cached).
  if (request.output) {
    writeCheckedFile(text, *request.output,
                     [&] { checkTranscriptOutput(recording, *request.output, request.format); });
  }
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
  // A cached transcript may have been edited by hand, and paths hold what the
  // user's folders hold: nothing of either drives the terminal.
  if (request.output) return escapeControlCharacters(*request.output) + "\n";
  if (request.format != TranscriptFormat::markdown) {
    return escapeControlCharacters(product.text, /*keep_line_feeds=*/true);
  }
  return escapeControlCharacters(product.transcript.transcriptURL) + "\n\n" +
         escapeControlCharacters(product.transcript.markdown, /*keep_line_feeds=*/true) + "\n";
}

}  // namespace colloquo
