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
};

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_SEGMENT_H_
