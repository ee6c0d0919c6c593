// The JSON a Whisper engine writes, read back into transcript segments.
#ifndef COLLOQUO_WHISPER_WHISPER_OUTPUT_H_
#define COLLOQUO_WHISPER_WHISPER_OUTPUT_H_

#include <stdexcept>
#include <string>
#include <vector>

#include "library/json.h"
#include "speech/segment.h"

namespace colloquo {

// Reads the "segments" (mlx_whisper) or "transcription" (whisper-cli) shape
// from the file an engine wrote. Any bad row fails the whole file; no partial
// list. A file that cannot be read, or that is not one JSON document, fails
// with CLIError(engine_name + " wrote no readable JSON: " + the reason), in
// words and without the file's path or bytes.
//
// The document is read as engines really write it: strings may hold raw
// control characters (read as spaces) and invalid UTF-8. In the row texts, a
// character split across two adjacent rows is put back together in the row
// where it starts, and any other invalid byte becomes U+FFFD.
std::vector<Segment> readWhisperOutput(const std::string& json_path,
                                       const std::string& engine_name = "Whisper");

// The segments of an already read document; the schema errors as above.
std::vector<Segment> readWhisperDocument(Json document);

// Why bytes are not one JSON document ("the file ends in the middle of the
// JSON document", "unexpected '}' at line 3, column 5").
class WhisperJSONError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The tolerant reading above: strings keep their bytes as written (escapes
// decoded, raw control characters as spaces), everything else strict JSON.
// Throws WhisperJSONError.
Json parseWhisperJSON(const std::string& bytes);

Segment parseMLXSegment(const Json& row);
Segment parseWhisperCLISegment(const Json& row);

// `text` without white space and line breaks at either end: ASCII tab to
// carriage return, U+0085, and every Unicode space, line and paragraph
// separator (U+00A0, U+2000-U+200A, U+2028, U+3000, ...). Expects UTF-8.
std::string trimWhitespaceAndNewlines(const std::string& text);

}  // namespace colloquo

#endif  // COLLOQUO_WHISPER_WHISPER_OUTPUT_H_
