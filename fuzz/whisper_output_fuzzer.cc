// A Whisper engine's JSON output as the transcript reads it, then the
// Markdown the segments end up in.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "library/errors.h"
#include "library/utf8.h"
#include "transcribe/markdown.h"
#include "whisper/whisper_output.h"

// Stores the input as a scratch file, reads it as engine output and checks each segment before
// rendering them all as Markdown. A CLIError or PlatformError from the reader counts as a refusal
// and ends the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace colloquo;
  const std::string path = fuzz::writeScratchFile("whisper.json", data, size);
  std::vector<Segment> segments;
  try {
    segments = readWhisperOutput(path, "whisper-cli");
  } catch (const CLIError&) {
    return 0;
  } catch (const PlatformError&) {
    return 0;
  }
  for (const Segment& segment : segments) {
    fuzz::require(std::isfinite(segment.seconds) && segment.seconds >= 0,
                  "segment start out of range", segment.text);
    fuzz::require(isValidUTF8(segment.text), "segment text not UTF-8", segment.text);
    fuzz::require(trimWhitespaceAndNewlines(segment.text) == segment.text,
                  "segment text not trimmed", segment.text);
  }
  // The rendered text is dropped, so this step only finds crashes and exceptions. It stands
  // outside the try, so even a CLIError thrown here escapes.
  renderTranscriptMarkdown("recording.m4a", 60, false, "Whisper", "en", orderSegments(segments));
  return 0;
}
