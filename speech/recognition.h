// On-device recognition of audio sources in 45-second slices, the slices of
// every source shared out among worker threads.
#ifndef COLLOQUO_SPEECH_RECOGNITION_H_
#define COLLOQUO_SPEECH_RECOGNITION_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/media_framework.h"
#include "speech/segment.h"
#include "speech/speaker_adaptation.h"
#include "speech/speech_recognizer.h"

namespace colloquo {

struct RecognitionLimits {
  double sliceSeconds = 45.0;
  double timeoutSeconds = 90.0;
  // What a slice's time-out counts, read on the thread that recognizes the
  // slice; outlives the recognition.
  WorkClock* clock = &threadProcessorClock();
};

// Fails with the speech-permission CLIError unless authorized.
void authorizeSpeech(SpeechService& speech);

// One slice of a source, in ticks of 1/600 s from the start of the source's
// speech range; slices start at 0, 45, 90, ... seconds, leave no gap and do
// not overlap, and the last is as long as what remains.
inline constexpr double kSliceTimescale = 600.0;
struct SliceTicks {
  long long start = 0;
  long long length = 0;
};
std::vector<SliceTicks> sliceTicks(double duration_seconds,
                                   const RecognitionLimits& limits = RecognitionLimits());

// An audio source to recognize: `track` over `range` of its file's own time
// line.
struct SpeechSource {
  MediaTrack track;
  TimeRange range;
  // An earlier source whose sound may come back in this one through the
  // room (the system audio, for the microphone); where this source holds
  // nothing but that sound, it is turned down before recognition
  // (speech/crosstalk.h).
  std::optional<size_t> hears = std::nullopt;
};

struct RecognitionProgress {
  // The first pass.
  size_t slicesDone = 0;
  size_t slicesTotal = 0;
  double secondsDone = 0;  // audio recognized
  double secondsTotal = 0;
  // Audio decoded from the recording so far, cut into slices or being cut:
  // what moves while the first slices are still being recognized.
  double secondsRead = 0;
  size_t workers = 0;  // slices recognized at once
  // The second pass (SecondPass): sources being adapted now, and the slices
  // and audio of the sources adapted so far.
  size_t adapting = 0;
  size_t secondSlicesDone = 0;
  size_t secondSlicesTotal = 0;
  double secondSecondsDone = 0;
  double secondSecondsTotal = 0;
  // Audio of sources whose first pass has not yet decided whether they get
  // a second one.
  double secondSecondsUndecided = 0;
};

// Makes the recognizer of a worker after the first, on that worker's own
// thread, so that the workers load their models side by side. An error fails
// the run as a slice's error does.
using RecognizerFactory = std::function<std::unique_ptr<SpeechRecognizer>()>;

// How a slice's words become segments: grouped into phrases
// (phrasesFromWords), or one segment each (a spotter's detections).
enum class WordGrouping { kPhrases, kEachWord };
// A second pass over each source with a model adapted to that source's
// voice from its first pass (speech/speaker_adaptation.h). Once every slice
// of a source has its first-pass words, the source is adapted by the method
// adaptationMethodFor its seconds of recognized words says, as one more
// piece of work for the workers while the other sources' slices go on; then
// its slices are recognized again, once, with the adapted model and their
// words replace the first pass's. A source below the threshold keeps its
// first pass; one whose adaptation fails keeps it too, with one warning.
// What each worker does when does not change the result: each source is
// adapted from all of its own first-pass words, and every slice is
// recognized from the same decoder state.
struct SecondPass {
  // The model adapted to `source`; AdaptationFailed (or any other error)
  // keeps its first pass, AdaptationCancelled stops it. Called on worker
  // threads, for several sources at once.
  std::function<AdaptedModel(size_t source, const std::vector<AdaptationPiece>& pieces,
                             AdaptationMethod method, const CancelFlag& cancel)>
      adapt;
  // A recognizer with an adapted model, loaded, one per worker that needs
  // it. Null or failing on the adapting worker: the source keeps the words
  // it has.
  std::function<std::unique_ptr<SpeechRecognizer>(const AdaptedModel&)> recognizer;
  // How warnings name each source ("the system audio").
  std::vector<std::string> names;
  // A private folder where each slice's samples wait for the second pass,
  // one file each, so that waiting slices take no memory.
  std::string folder;
};

struct SliceWork {
  SpeechRecognizer* first = nullptr;  // the first worker's recognizer; required
  RecognizerFactory more;             // the other workers'; without it, one worker
  size_t workers = 1;                 // at most this many run at once (see sliceWorkers)
  RecognitionLimits limits;
  WordGrouping grouping = WordGrouping::kPhrases;
  // Called on the calling thread when a slice completes and about once a
  // second in between.
  std::function<void(const RecognitionProgress&)> progress;
  // Unset: one pass.
  std::optional<SecondPass> second;
  // Warnings (a source that keeps its first pass), one line each, on the
  // calling thread.
  std::function<void(const std::string&)> warn;
};

// The segments of every source, in the sources' order, seconds counted from
// the start of the source's range. Each source is decoded once, straight to
// 16 kHz samples, on a thread of its own, and cut into slices; a waiting
// slice holds only its own samples, and a source that hears another holds
// only the stretch of it that its current slice's echo analysis reads
// (speech/other_side_window.h), so memory does not grow with the
// recording's length. The slices of all sources are recognized by
// sliceWorkers(work.workers, slices) worker threads, each with a recognizer
// of its own that it runs itself, and put back in slice order, so the result
// does not depend on the number of workers. The first failing slice (an
// error, or its time-out: see recognize) cancels the others: running slices
// stop at their recognizer's next look, waiting ones never start, and its
// error is thrown once every thread has ended.
std::vector<std::vector<Segment>> recognizeInSlices(MediaFramework& media,
                                                    const std::vector<SpeechSource>& sources,
                                                    const SliceWork& work);

// Thrown by recognize when its cancel flag stops a slice.
struct SliceCancelled {};

// The words of one slice, recognized on the calling thread, timed from the
// slice's start; fails and stops as recognize() below.
std::vector<WordSegment> recognizeWords(std::span<const int16_t> samples,
                                        SpeechRecognizer& recognizer,
                                        const RecognitionLimits& limits = RecognitionLimits(),
                                        const CancelFlag* cancel = nullptr);

// The segments of one slice, recognized on the calling thread; `offset` is
// added to every segment's seconds. Fails with the time-out CLIError once the
// recognizer has worked limits.timeoutSeconds on it (on limits.clock: in
// production the calling thread's processor time), or with the recognizer's
// error. A set `cancel`
// stops it with SliceCancelled, before the recognizer starts or at its next
// look.
std::vector<Segment> recognize(std::span<const int16_t> samples, SpeechRecognizer& recognizer,
                               double offset,
                               const RecognitionLimits& limits = RecognitionLimits(),
                               const CancelFlag* cancel = nullptr,
                               WordGrouping grouping = WordGrouping::kPhrases);

// Caps the number of slices recognized at once (1: one after another).
inline constexpr const char* kSpeechJobsVariable = "COLLOQUO_SPEECH_JOBS";

// "m:ss" for a progress line, minutes not wrapped into hours ("120:00").
std::string minutesAndSeconds(double seconds);

// The progress line of a run over slices: "14/160 slices, 10:30 of 120:00
// audio, about 3:40 left", or with a second pass "first pass 160/160,
// adapting 1 voice, second pass 12/80 slices, about 2:10 left"; the audio
// read so far until the first slice is recognized, the estimate once the
// first round of slices has finished.
std::string recognitionProgressText(const RecognitionProgress& progress, double elapsed_seconds);

// How many of `available` workers to start for `slices` slices: the fewest
// that recognize them in as many rounds as all of them would. Each worker
// loads a decoder of its own (about half a second of processor time and
// tens of megabytes), so a worker that would only shorten no round is not
// started: 10 slices on 8 workers take two rounds either way, and 5 workers
// do it with 5 decoders. Never more workers than slices, never below 1.
size_t sliceWorkers(size_t available, size_t slices);

// Phrases from word segments: a new phrase after a gap over 1.2 s or when the
// phrase's span from its first word reaches 8 s; words joined by one space.
std::vector<Segment> phrasesFromWords(const std::vector<WordSegment>& words, double offset);

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_RECOGNITION_H_
