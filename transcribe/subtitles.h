// Subtitles made from a transcript's segments: SubRip and WebVTT, and the
// guard for a file the user names to receive a transcript.
#ifndef COLLOQUO_TRANSCRIBE_SUBTITLES_H_
#define COLLOQUO_TRANSCRIBE_SUBTITLES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/recording.h"
#include "speech/segment.h"

namespace colloquo {

enum class TranscriptFormat { markdown, srt, vtt };

// A stretch of a recording, in seconds on its time line.
struct SubtitlePart {
  double from = 0;
  double to = 0;
};

// The cues of the segments with text, in time order (equal starts keep
// their order).
//
// When every segment knows where its speech ends (`end`), cues read well:
// at most 2 lines of at most 42 characters (user-perceived, with a SubRip
// "Speaker: " prefix), long segments broken into several cues at line-break
// opportunities and their time shared out by characters. A cue is shown
// while its words are spoken: from their start until they end, but at least
// 1 s (unless the next cue begins sooner) and at most 7 s. Cues never
// overlap: where both sides speak at once, one dialogue cue holds a line of
// each (WebVTT "<v A>- ...</v>", SubRip "A: ..." per line), otherwise a cue
// ends when the next begins. A short line followed within a second by
// another that fits joins it in one cue.
//
// Segments without ends (a transcript cached before segment times were
// kept) give one single-line cue each, from its start to the start of the
// next later segment of the same side, at most 7 s and at least 1 s.
//
// Either way no cue runs past `duration`, and a segment starting at or after
// it has none. With `part`, only the cues within it remain, cut at its ends
// and timed from its start. Times are whole milliseconds (an end from
// seconds rounded down).
//
// WebVTT: "WEBVTT", then cues, a speaker named in a "<v Speaker>" voice tag;
// "&", "<" and ">" are written as "&amp;", "&lt;" and "&gt;" (so "-->" cannot
// appear in a cue). SubRip: numbered cues, the speaker as a "Speaker: "
// prefix; "<" and ">" become their full-width forms, which players do not
// take as style tags, and "-->" becomes "->". In both, every control
// character (a carriage return included) becomes a space, so a cue never
// holds a blank line; a segment whose text is only white space has no cue.
std::string renderSubtitles(const std::vector<Segment>& segments, double duration,
                            TranscriptFormat format,
                            std::optional<SubtitlePart> part = std::nullopt);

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
