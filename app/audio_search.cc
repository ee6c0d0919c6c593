#include "app/audio_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "library/clock.h"
#include "library/errors.h"
#include "library/package.h"
#include "library/paths.h"
#include "library/progress.h"
#include "library/text_match.h"
#include "library/worker_count.h"
#include "media/probe.h"
#include "speech/recognition.h"
#include "speech/speech_recognizer.h"
#include "transcribe/speakers.h"

namespace colloquo {
namespace {

// The model spotting listens with, whatever language the transcripts are in:
// the phones of the query are English ones.
constexpr const char* kSpottingLocale = "en-US";

// Only the first two sources (system and microphone) are listened to, as
// only they are transcribed.
constexpr size_t kListenedSources = 2;

// The words of the query to listen for: those holding a letter or a digit.
std::vector<std::string> queryWords(const std::string& query) {
  WordBreaker breaker;
  std::vector<std::string> words;
  for (const ByteRange& range : breaker.words(query)) {
    std::string word = query.substr(range.begin, range.end - range.begin);
    if (hasLetterOrDigit(word)) words.push_back(std::move(word));
  }
  return words;
}

// One side listened to.
struct ListenedSide {
  TimeRange range;  // of its track, on the track's own time line
  std::string role;
};

}  // namespace

std::vector<SearchHit> searchAudio(MediaFramework& media, SpeechService& speech,
                                   const Recording& recording, const std::string& query) {
  const std::vector<std::string> words = queryWords(query);
  if (words.empty()) throw CLIError("The query has no words to listen for. Run --help.");
  authorizeSpeech(speech);
  // The query is checked (and the model loaded) before the media is read.
  std::unique_ptr<SpeechRecognizer> first = speech.spotter(kSpottingLocale, words);

  const AudioSourceSet audio = loadAudioSources(media, recording.url);
  if (audio.sources.empty()) throw CLIError("This recording has no audio.");
  std::vector<SpeechSource> sources;
  std::vector<ListenedSide> sides;
  RecognitionProgress none;
  std::optional<size_t> system;
  for (size_t i = 0; i < audio.sources.size() && i < kListenedSources; ++i) {
    const MediaTrack& track = audio.sources[i].track;
    const double start = track.timeRange.start;
    const double duration = track.timeRange.end() - start;
    if (!std::isfinite(start) || !(duration > 0)) continue;
    const TimeRange range{start, duration};
    SpeechSource source{track, range, std::nullopt};
    // The microphone may hear the system audio played in the room.
    if (audio.sources[i].role == "mic") source.hears = system;
    if (audio.sources[i].role == "system") system = sources.size();
    sources.push_back(source);
    sides.push_back(ListenedSide{range, audio.sources[i].role});
    for (const SliceTicks& ticks : sliceTicks(duration)) {
      ++none.slicesTotal;
      none.secondsTotal += ticks.length / kSliceTimescale;
    }
  }

  SliceWork work;
  work.first = first.get();
  work.more = [&speech, &words] { return speech.spotter(kSpottingLocale, words); };
  work.workers = workerCount(kSpeechJobsVariable, none.slicesTotal);
  work.grouping = WordGrouping::kEachWord;
  std::vector<std::vector<Segment>> heard;
  {
    ProgressLine progress("Listening");
    const auto start = std::chrono::steady_clock::now();
    work.progress = [&](const RecognitionProgress& p) {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      progress.show(recognitionProgressText(p, elapsed.count()));
    };
    progress.show(recognitionProgressText(none, 0));
    heard = recognizeInSlices(media, sources, work);
  }

  // Sides are labelled as a transcript of the recording labels them.
  const bool labelled = hasSystemAndMic(audio.sources) || isRecorderPackage(recording.url);
  const SpeakerNames names = speakerNamesFromEnvironment().value_or(SpeakerNames());
  std::vector<std::pair<double, SearchHit>> timed;
  for (size_t s = 0; s < sides.size() && s < heard.size(); ++s) {
    for (Segment& segment : heard[s]) {
      const double at = std::max(0.0, segment.seconds + sides[s].range.start);
      SearchHit hit;
      hit.id = recording.id;
      hit.fileName = lastPathComponent(recording.url);
      hit.path = recording.url;
      hit.seconds = static_cast<int64_t>(at);
      hit.clock = formatClock(at);
      if (labelled) hit.speaker = sides[s].role == "system" ? names.system : names.mic;
      hit.text = std::move(segment.text);
      hit.matches = {ByteRange{0, hit.text.size()}};
      hit.audio = true;
      timed.emplace_back(at, std::move(hit));
    }
  }
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SearchHit> hits;
  for (auto& [at, hit] : timed) hits.push_back(std::move(hit));
  return hits;
}

}  // namespace colloquo
