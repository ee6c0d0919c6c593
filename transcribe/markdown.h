// The Markdown transcript: the cached document the transcript command writes
// and prints, and what is read back from it (its header, its segment lines).
#ifndef COLLOQUO_TRANSCRIBE_MARKDOWN_H_
#define COLLOQUO_TRANSCRIBE_MARKDOWN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/segment.h"
#include "transcribe/speakers.h"

namespace colloquo {

// Stable sort by seconds.
std::vector<Segment> orderSegments(const std::vector<Segment>& segments);

// The segments a document shows, one line each, in its order: ordered, those
// with empty text left out.
std::vector<Segment> shownSegments(const std::vector<Segment>& segments);

// How a labelled transcript's sides are told apart: the names its lines use
// (the segments carry them; the header names them when they are not the
// transcript's own labels), and which audio track was the microphone (the
// header's "Audio Mode" says so for a dual-track recording).
struct TranscriptSides {
  SpeakerNames names;
  size_t micTrack = kDefaultMicTrack;
};

// The document: a header ("# Meeting Transcript", then "- Source: ",
// "- Duration: ", "- Audio Mode: ", "- Speakers: <mic> (mic), <system>
// (system)" only for a labelled transcript (dual-track, or with a speaker on
// some segment) whose names are not the own labels, "- Engine: ",
// "- Language: ", an empty line), then one "[MM:SS] **Speaker**: text" line
// per shown segment, or "_No speech recognized._" when there are none.
//
// The source name shows its control characters escaped
// (escapeControlCharacters) and segment texts lose theirs
// (withoutControlCharacters), so each header field and segment is one line.
std::string renderTranscriptMarkdown(const std::string& source_name, double duration,
                                     bool dual_track, const std::string& engine_name,
                                     const std::string& language,
                                     const std::vector<Segment>& segments,
                                     const TranscriptSides& sides = TranscriptSides());

// What a document's header says; what it does not say is absent.
struct TranscriptHeader {
  std::optional<std::string> engine;    // "- Engine: "
  std::optional<std::string> language;  // "- Language: "
  std::optional<size_t> micTrack;       // from a dual-track "- Audio Mode: " line
  SpeakerNames names;                   // "- Speakers: ", else the own labels
  bool dualTrack = false;
};
TranscriptHeader readTranscriptHeader(std::string_view document);

// The document with its sides called `names`: the segment lines of either
// side and the "- Speakers: " line rewritten, every other byte kept. A
// document whose lines name no speaker, made from a single-track recording,
// comes back as it is.
std::string renameSpeakers(std::string_view document, const SpeakerNames& names);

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
// line names one of the two sides in bold (as the header names them), so a
// text that merely begins with asterisks stays text. Other lines (the
// placeholder, anything a person added) are passed over; a document without
// the empty line has no segments.
void forEachSegmentLine(std::string_view document,
                        const std::function<void(const SegmentLine&)>& visit);

// The segments of such a document, in document order, as Segments, their
// text without control characters (withoutControlCharacters).
std::vector<Segment> readTranscriptSegments(std::string_view document);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_MARKDOWN_H_
