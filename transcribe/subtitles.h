// Subtitles made from a transcript's segments: SubRip and WebVTT, and the
// guard for a file the user names to receive a transcript.
#ifndef COLLOQUO_TRANSCRIBE_SUBTITLES_H_
#define COLLOQUO_TRANSCRIBE_SUBTITLES_H_

#include <string>
#include <string_view>
#include <vector>

#include "library/recording.h"
#include "speech/segment.h"

namespace colloquo {

enum class TranscriptFormat { markdown, srt, vtt };

// One cue per segment with text, in time order (equal starts keep their
// order). A cue runs from its segment's start to the start of the next later
// segment of the same side (same speaker, or both without one), at most 7 s
// and at least 1 s, and never past `duration`; a segment starting at or after
// `duration` has no cue. Times are written in milliseconds, the end rounded
// down.
//
// WebVTT: "WEBVTT", then cues with "<v Speaker>" voice tags; "&", "<" and ">"
// are written as "&amp;", "&lt;" and "&gt;" (so "-->" cannot appear in a
// cue). SubRip: numbered cues, the speaker as a "Speaker: " prefix; "<" and
// ">" become their full-width forms, which players do not take as style tags,
// and "-->" becomes "->". In both, every control character (a carriage return
// included) becomes a space, so a cue is one line of text and never holds a
// blank line; a segment whose text is only white space has no cue.
std::string renderSubtitles(const std::vector<Segment>& segments, double duration,
                            TranscriptFormat format);

// The extension a file of `format` must have: "md", "srt" or "vtt".
std::string_view formatExtension(TranscriptFormat format);

// Checks `path`, a file the user named to receive a transcript of `format`
// made from `recording`, before any work is done. Fails with CLIError when:
//   its extension is not formatExtension(format), any letter case:
//     "Subtitle output must have the .vtt extension." (.srt) or
//     "Transcript output must have the .md extension.";
//   it lies in a protected system folder (refuseProtectedPath);
//   it is the recording itself or inside its package:
//     "Output must not overwrite the source recording." /
//     "Output must not modify the source package.";
//   something not empty is there that is not a file of that format (a
//   document, a folder, a device): "Refusing to replace <path>: it is not a
//   WebVTT file. Remove it first or choose another --out path." (SubRip,
//   Markdown transcript; "it is a folder" for a folder).
// A file of the same format, or an empty one, may be replaced.
void checkTranscriptOutput(const Recording& recording, const std::string& path,
                           TranscriptFormat format);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_SUBTITLES_H_
