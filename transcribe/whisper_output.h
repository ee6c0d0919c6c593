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

// `text` without white space and line breaks at either end: ASCII tab to
// carriage return, U+0085, and every Unicode space, line and paragraph
// separator (U+00A0, U+2000-U+200A, U+2028, U+3000, ...). Expects UTF-8.
std::string trimWhitespaceAndNewlines(const std::string& text);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_WHISPER_OUTPUT_H_
