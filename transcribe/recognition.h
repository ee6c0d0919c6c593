// On-device recognition of one audio file in 45-second slices.
#ifndef COLLOQUO_TRANSCRIBE_RECOGNITION_H_
#define COLLOQUO_TRANSCRIBE_RECOGNITION_H_

#include <string>
#include <vector>

#include "library/context.h"
#include "transcribe/segment.h"
#include "transcribe/speech_recognizer.h"

namespace colloquo {

struct RecognitionLimits {
  double sliceSeconds = 45.0;
  double timeoutSeconds = 90.0;
};

// Fails with the speech-permission CLIError unless authorized.
void authorizeSpeech(SpeechService& speech);

// Segments of the whole file, seconds counted from its start.
std::vector<Segment> recognizeInSlices(const Context& ctx, const std::string& file,
                                       SpeechRecognizer& recognizer,
                                       const std::string& work_directory,
                                       const RecognitionLimits& limits = RecognitionLimits());

// One slice file; `offset` is added to every segment's seconds.
std::vector<Segment> recognize(const std::string& slice_file, SpeechRecognizer& recognizer,
                               double offset,
                               const RecognitionLimits& limits = RecognitionLimits());

// Phrases from word segments: a new phrase after a gap over 1.2 s or when the
// phrase's span from its first word reaches 8 s; words joined by one space.
std::vector<Segment> phrasesFromWords(const std::vector<WordSegment>& words, double offset);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_RECOGNITION_H_
