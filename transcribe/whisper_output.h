#ifndef COLLOQUO_TRANSCRIBE_WHISPER_OUTPUT_H_
#define COLLOQUO_TRANSCRIBE_WHISPER_OUTPUT_H_

#include <string>
#include <vector>

#include "library/json.h"
#include "transcribe/segment.h"

namespace colloquo {

// Reads the "segments" (mlx_whisper) or "transcription" (whisper-cli) shape.
// Any bad row fails the whole file; no partial list.
std::vector<Segment> readWhisperOutput(const std::string& json_path);
Segment parseMLXSegment(const Json& row);
Segment parseWhisperCLISegment(const Json& row);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_WHISPER_OUTPUT_H_
