// Reading the JSON file a Whisper engine wrote back into transcript segments.
#ifndef COLLOQUO_WHISPER_WHISPER_OUTPUT_H_
#define COLLOQUO_WHISPER_WHISPER_OUTPUT_H_

#include <cstddef>
#include <string>
#include <vector>

#include "speech/segment.h"

namespace colloquo {

// The most a transcript read from an engine may hold: its rows' texts plus
// kWhisperRowBytes for each row, about what a row costs in memory. A day of
// speech is a few MiB; the transcript's copies on its way to the cache stay
// within a few hundred.
constexpr size_t kMaxWhisperTranscriptBytes = size_t{32} << 20;
constexpr size_t kWhisperRowBytes = 128;

// Reads the "segments" (mlx_whisper) or "transcription" (whisper-cli) shape
// from the file an engine wrote. Any bad row fails the whole file; no partial
// list. A file that cannot be read, or that is not one JSON document, fails
// with CLIError(engine_name + " wrote no readable JSON: " + the reason), in
// words and without the file's path or bytes.
//
// The file is read in blocks and only the rows' start times and texts are
// kept, so memory follows the transcript, not the file: a transcript over
// `max_transcript_bytes` (counted as above) fails at once with its own
// CLIError, whatever else the file holds.
//
// The document is read as engines really write it: strings may hold raw
// control characters (read as spaces) and invalid UTF-8. In the row texts, a
// character split across adjacent rows, however many, is put back together
// in the row where it starts, and any other invalid byte becomes U+FFFD;
// control characters, raw or escaped, are dropped or read as spaces
// (withoutControlCharacters).
std::vector<Segment> readWhisperOutput(const std::string& json_path,
                                       const std::string& engine_name = "Whisper",
                                       size_t max_transcript_bytes = kMaxWhisperTranscriptBytes);

// `text` without white space and line breaks at either end: ASCII tab to
// carriage return, U+0085, and every Unicode space, line and paragraph
// separator (U+00A0, U+2000-U+200A, U+2028, U+3000, ...). Expects UTF-8.
std::string trimWhitespaceAndNewlines(const std::string& text);

}  // namespace colloquo

#endif  // COLLOQUO_WHISPER_WHISPER_OUTPUT_H_
