// The real start and end of each segment of a cached transcript, kept in a
// small private file beside it: the Markdown stamps whole seconds, subtitles
// need the speech's own times.
//
// The file ("<stem>.times" beside "<stem>.md") holds a first line
// "colloquo-segment-times 1", then one line per segment line of the
// document, in its order: the start and the end in whole milliseconds ("-"
// for an end the engine did not give). It belongs to the document it was
// written with; a document it does not fit (another number of segment
// lines, a start outside its line's second) is read without it.
#ifndef COLLOQUO_TRANSCRIBE_SEGMENT_TIMES_H_
#define COLLOQUO_TRANSCRIBE_SEGMENT_TIMES_H_

#include <string>
#include <string_view>
#include <vector>

#include "speech/segment.h"

namespace colloquo {

// The times file of the transcript at `transcript_path`.
std::string segmentTimesPath(const std::string& transcript_path);

// The times file's text for `shown`, the segments a document shows
// (shownSegments), in that order.
std::string segmentTimesText(const std::vector<Segment>& shown);

// The segments of `document` (readTranscriptSegments). When `times_text`,
// the text of its times file, fits the document, each segment carries its
// real start and an end (its start when the engine gave none); otherwise
// they keep the whole seconds of their lines and no end, as a transcript
// cached before times were kept.
std::vector<Segment> segmentsWithTimes(std::string_view document, std::string_view times_text);

// The same with the times file at `times_path`; a missing or unreadable file
// counts as none.
std::vector<Segment> readSegmentsWithTimes(std::string_view document,
                                           const std::string& times_path);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_SEGMENT_TIMES_H_
