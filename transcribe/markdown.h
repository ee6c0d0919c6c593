#ifndef COLLOQUO_TRANSCRIBE_MARKDOWN_H_
#define COLLOQUO_TRANSCRIBE_MARKDOWN_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/segment.h"

namespace colloquo {

// The speaker labels of the two sides of a labelled transcript.
inline constexpr std::string_view kSystemSpeakerLabel = "面试官 / 对方";
inline constexpr std::string_view kOtherSpeakerLabel = "我";

// Stable sort by seconds.
std::vector<Segment> orderSegments(const std::vector<Segment>& segments);

// The transcript document. The source name shows its control characters
// escaped (escapeControlCharacters) and segment texts lose theirs
// (withoutControlCharacters), so each header field and segment is one line.
std::string renderTranscriptMarkdown(const std::string& source_name, double duration,
                                     bool dual_track, const std::string& engine_name,
                                     const std::string& language,
                                     const std::vector<Segment>& segments);

// One segment line of a transcript document, read back: views into the
// document, valid while it lives.
struct SegmentLine {
  std::string_view clock;    // as stamped: "MM:SS" or "HH:MM:SS"
  int64_t seconds = 0;       // whole seconds the clock stands for
  std::optional<std::string_view> speaker;
  std::string_view text;     // the rest of the line, as written
};

// Calls `visit` for each segment line of a document renderTranscriptMarkdown
// wrote, in document order: the lines after the header's empty line that
// begin with a bracketed clock and a space. A speaker is read only when the
// line names one of the two labels in bold, so a text that merely begins with
// asterisks stays text. Other lines (the placeholder, anything a person added)
// are passed over; a document without the empty line has no segments.
void forEachSegmentLine(std::string_view document,
                        const std::function<void(const SegmentLine&)>& visit);

// The segments of such a document, in document order, as Segments, their
// text without control characters (withoutControlCharacters).
std::vector<Segment> readTranscriptSegments(std::string_view document);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_MARKDOWN_H_
