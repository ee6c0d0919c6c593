// One time-stamped piece of a transcript, as every engine gives it.
#ifndef COLLOQUO_SPEECH_SEGMENT_H_
#define COLLOQUO_SPEECH_SEGMENT_H_

#include <optional>
#include <string>

namespace colloquo {

// One time-stamped piece of a transcript.
struct Segment {
  double seconds = 0;  // start; relative to the recognized file until placed
  std::string text;
  std::optional<std::string> speaker;
  // Where the speech ends, on the same time line; absent when the engine did
  // not say (and for segments read back from a transcript's whole seconds).
  std::optional<double> end = std::nullopt;
};

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_SEGMENT_H_
