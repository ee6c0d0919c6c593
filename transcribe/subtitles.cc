// Subtitles laid out from a transcript's segments, and the --out guard.
#include "transcribe/subtitles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/package.h"
#include "library/paths.h"
#include "transcribe/markdown.h"
#include "transcribe/text_lines.h"

namespace colloquo {
namespace {

constexpr double kLongestCue = 7;
constexpr double kShortestCue = 1;
constexpr int64_t kLongestCueMs = 7000;
constexpr int64_t kShortestCueMs = 1000;
constexpr size_t kLineCharacters = 42;
constexpr size_t kCueLines = 2;

std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// "HH:MM:SS.mmm" (WebVTT) or "HH:MM:SS,mmm" (SubRip); hours grow past two
// digits.
std::string cueTime(int64_t milliseconds, char separator) {
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld",
                static_cast<long long>(milliseconds / 3600000),
                static_cast<long long>(milliseconds / 60000 % 60),
                static_cast<long long>(milliseconds / 1000 % 60), separator,
                static_cast<long long>(milliseconds % 1000));
  return text;
}

// Control characters (C0, DEL and C1, whose NEL some readers take as a line
// break) become spaces.
std::string oneLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      line += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      line += ' ';
      ++i;
    } else {
      line += static_cast<char>(c);
    }
  }
  return line;
}

bool onlySpace(std::string_view text) {
  return text.find_first_not_of(' ') == std::string_view::npos;
}

std::string webVTTText(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string subRipText(std::string_view text) {
  std::string escaped;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "-->") == 0) {
      escaped += "->";
      i += 2;
    } else if (text[i] == '<') {
      escaped += "\xEF\xBC\x9C";  // U+FF1C FULLWIDTH LESS-THAN SIGN
    } else if (text[i] == '>') {
      escaped += "\xEF\xBC\x9E";  // U+FF1E FULLWIDTH GREATER-THAN SIGN
    } else {
      escaped += text[i];
    }
  }
  return escaped;
}

const char* formatName(TranscriptFormat format) {
  switch (format) {
    case TranscriptFormat::srt: return "SubRip";
    case TranscriptFormat::vtt: return "WebVTT";
    case TranscriptFormat::markdown: break;
  }
  return "transcript";
}

// The first bytes of the file at `path` (at most 4 KB), without waiting on
// a FIFO.
std::string fileStart(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return "";
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// Whether `start`, the beginning of a file, is one of `format`: what this
// tool writes in that format begins that way.
bool looksLike(std::string_view start, TranscriptFormat format) {
  if (start.substr(0, 3) == "\xEF\xBB\xBF") start.remove_prefix(3);
  switch (format) {
    case TranscriptFormat::markdown:
      return start.substr(0, 21) == "# Meeting Transcript\n";
    case TranscriptFormat::vtt:
      return start.substr(0, 6) == "WEBVTT" &&
             (start.size() == 6 || start[6] == '\n' || start[6] == '\r' || start[6] == ' ' ||
              start[6] == '\t');
    case TranscriptFormat::srt: {
      // A cue number on its own line, then a timing line.
      const size_t number_end = start.find_first_not_of("0123456789");
      if (number_end == 0 || number_end == std::string_view::npos) return false;
      size_t line = start.find('\n', number_end);
      if (line == std::string_view::npos) return false;
      if (start.substr(number_end, line - number_end).find_first_not_of('\r') !=
          std::string_view::npos) {
        return false;
      }
      const size_t timing_end = start.find('\n', line + 1);
      return start.substr(line + 1, timing_end - line - 1).find("-->") != std::string_view::npos;
    }
  }
  return false;
}


// One line of a cue, as shown, and whose words it holds.
struct CueLine {
  std::optional<std::string> speaker;
  std::string text;  // one line, not yet escaped
  size_t characters = 0;
};

// Times in milliseconds on the recording's time line (or the part's).
struct Cue {
  int64_t start = 0;
  int64_t end = 0;
  std::vector<CueLine> lines;
};

// Whether the lines of `lines` come from both sides.
bool isDialogue(const std::vector<CueLine>& lines) {
  for (const CueLine& line : lines) {
    if (line.speaker != lines.front().speaker) return true;
  }
  return false;
}

// A line's characters before its text: SubRip starts a speaker's line with
// "Speaker: ", and a dialogue line without a name starts with "- "; WebVTT
// names the speaker in a voice tag, which is not shown, and starts dialogue
// lines with "- ".
size_t linePrefix(TranscriptFormat format, const std::optional<std::string>& speaker,
                  bool dialogue) {
  if (format == TranscriptFormat::srt && speaker) return characterCount(*speaker) + 2;
  return dialogue ? 2 : 0;
}

// Today's cues for segments whose ends are unknown (a transcript cached
// before segment times were kept): one per segment, until the same side's
// next start, 1 to 7 s, cut at the end of the recording.
std::vector<Cue> wholeSecondCues(const std::vector<Segment>& ordered, double duration) {
  std::vector<Cue> cues;
  for (size_t i = 0; i < ordered.size(); ++i) {
    const Segment& segment = ordered[i];
    const double start = std::max(0.0, segment.seconds);
    double end = start + kLongestCue;
    for (size_t j = i + 1; j < ordered.size(); ++j) {
      if (ordered[j].speaker == segment.speaker && ordered[j].seconds > start) {
        end = std::min(end, ordered[j].seconds);
        break;
      }
    }
    end = std::max(end, start + kShortestCue);
    if (std::isfinite(duration)) end = std::min(end, duration);
    const int64_t start_ms = std::llround(start * 1000);
    const int64_t end_ms = static_cast<int64_t>(std::floor(end * 1000));
    if (end_ms <= start_ms) continue;
    cues.push_back(Cue{start_ms, end_ms, {CueLine{segment.speaker, segment.text, 0}}});
  }
  return cues;
}

// Whether `later`'s lines may join `cue`: two lines at most, each within the
// line length with the prefix it then gets.
bool fitTogether(const Cue& cue, const Cue& later, TranscriptFormat format) {
  if (cue.lines.size() + later.lines.size() > kCueLines) return false;
  std::vector<CueLine> lines = cue.lines;
  lines.insert(lines.end(), later.lines.begin(), later.lines.end());
  const bool dialogue = isDialogue(lines);
  for (const CueLine& line : lines) {
    if (linePrefix(format, line.speaker, dialogue) + line.characters > kLineCharacters) {
      return false;
    }
  }
  return true;
}

// `text` as lines of at most `width` characters; two lines of about equal
// length where two are needed.
std::vector<std::string> evenLines(std::string_view text, size_t width) {
  std::vector<std::string> lines = wrapLines(text, width);
  if (lines.size() != 2) return lines;
  std::vector<std::string> even = splitEvenly(text, 2);
  for (const std::string& line : even) {
    if (characterCount(line) > width) return lines;
  }
  return even.size() == 2 ? even : lines;
}

// The cues of one segment's text, each a list of at most `per_cue` lines of
// at most `width` characters: as few cues as hold it, but at least
// `at_least` where there are lines enough, the text shared out evenly among
// them and among each cue's lines (so that a question of three lines becomes
// two cues of a line and a half, not of two lines and one).
std::vector<std::vector<std::string>> cueTexts(std::string_view text, size_t width,
                                               size_t per_cue, size_t at_least) {
  const std::vector<std::string> lines = wrapLines(text, width);
  if (lines.empty()) return {};
  const size_t fewest = (lines.size() + per_cue - 1) / per_cue;
  const size_t count = std::max(fewest, std::min(lines.size(), at_least));
  for (size_t n = count; n <= lines.size(); ++n) {
    std::vector<std::vector<std::string>> cues;
    bool fits = true;
    for (const std::string& part : splitEvenly(text, n)) {
      cues.push_back(evenLines(part, width));
      fits = fits && cues.back().size() <= per_cue;
    }
    if (fits && cues.size() == n) return cues;
  }
  // Words too long to share out: the lines as they were wrapped, the first
  // cues taking two.
  std::vector<std::vector<std::string>> cues;
  const size_t doubled = lines.size() - count;
  size_t next = 0;
  for (size_t k = 0; k < count; ++k) {
    cues.emplace_back();
    for (size_t n = 0; n < (k < doubled ? 2 : 1); ++n) cues.back().push_back(lines[next++]);
  }
  return cues;
}

// Where two single lines of the two sides are spoken at the same time, one
// dialogue cue holds both: the pairs that overlap most are made first, each
// line in one pair at most. `pieces` are in time order, and so is the result.
std::vector<Cue> pairDoubleTalk(std::vector<Cue> pieces) {
  struct Pair {
    int64_t overlap;
    size_t first;
    size_t second;
  };
  std::vector<Pair> pairs;
  for (size_t i = 0; i < pieces.size(); ++i) {
    for (size_t j = i + 1; j < pieces.size() && pieces[j].start < pieces[i].end; ++j) {
      if (pieces[i].lines.size() != 1 || pieces[j].lines.size() != 1 ||
          pieces[i].lines[0].speaker == pieces[j].lines[0].speaker) {
        continue;
      }
      const int64_t overlap =
          std::min(pieces[i].end, pieces[j].end) - std::max(pieces[i].start, pieces[j].start);
      if (overlap > 0) pairs.push_back(Pair{overlap, i, j});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.overlap > b.overlap; });
  std::vector<bool> taken(pieces.size(), false);
  for (const Pair& pair : pairs) {
    if (taken[pair.first] || taken[pair.second]) continue;
    taken[pair.first] = taken[pair.second] = true;
    Cue& cue = pieces[pair.first];
    Cue& other = pieces[pair.second];
    cue.end = std::max(cue.end, other.end);
    cue.lines.push_back(std::move(other.lines.front()));
    other.lines.clear();
  }
  std::erase_if(pieces, [](const Cue& cue) { return cue.lines.empty(); });
  return pieces;
}

// Cues from segments that know where their speech ends. Each segment's text
// is broken into lines of at most kLineCharacters (with the speaker's prefix)
// and the lines into cues of at most kCueLines, enough of them that none
// lasts over kLongestCue where the lines allow; the segment's time is shared
// among its cues by their characters. Where the two sides speak at once,
// their segments get one line a cue and lines of both sides share one
// dialogue cue; a line that follows within a second also joins the cue
// before it when both fit. Every cue then ends when its speech ends, is
// lengthened to kShortestCue where nothing follows sooner, lasts kLongestCue
// at most, ends before the next cue begins and never after the recording.
std::vector<Cue> speechCues(const std::vector<Segment>& ordered, double duration,
                            TranscriptFormat format) {
  const int64_t last = std::isfinite(duration)
                           ? static_cast<int64_t>(std::floor(std::max(0.0, duration) * 1000))
                           : std::numeric_limits<int64_t>::max() / 2;
  struct Span {
    int64_t start;
    int64_t end;
    const Segment* segment;
    bool overlapped = false;  // the other side speaks during it
  };
  std::vector<Span> spans;
  for (const Segment& segment : ordered) {
    const int64_t start = std::llround(std::max(0.0, segment.seconds) * 1000);
    if (start >= last) continue;
    const double end_seconds = std::max(segment.seconds, *segment.end);
    const int64_t end = std::isfinite(end_seconds)
                            ? std::clamp<int64_t>(std::llround(std::min(end_seconds, 1e12) * 1000),
                                                  start, last)
                            : last;
    spans.push_back(Span{start, end, &segment});
  }
  for (size_t i = 0; i < spans.size(); ++i) {
    for (size_t j = i + 1; j < spans.size() && spans[j].start < spans[i].end; ++j) {
      if (spans[j].segment->speaker != spans[i].segment->speaker) {
        spans[i].overlapped = spans[j].overlapped = true;
      }
    }
  }

  std::vector<Cue> pieces;
  for (const Span& span : spans) {
    const std::optional<std::string>& speaker = span.segment->speaker;
    const size_t prefix = linePrefix(format, speaker, span.overlapped);
    const size_t width = prefix < kLineCharacters ? kLineCharacters - prefix : 1;
    const size_t per_cue = span.overlapped ? 1 : kCueLines;
    const size_t by_time =
        static_cast<size_t>((span.end - span.start + kLongestCueMs - 1) / kLongestCueMs);
    const std::vector<std::vector<std::string>> texts =
        cueTexts(span.segment->text, width, per_cue, span.overlapped ? 1 : by_time);
    int64_t characters = 0;
    for (const std::vector<std::string>& cue : texts) {
      for (const std::string& line : cue) characters += static_cast<int64_t>(characterCount(line));
    }
    // Each cue's share of the segment's time is its share of the characters.
    const int64_t spoken = span.end - span.start;
    int64_t before = 0;
    for (const std::vector<std::string>& cue : texts) {
      Cue piece;
      int64_t through = before;
      for (const std::string& line : cue) {
        piece.lines.push_back(CueLine{speaker, line, characterCount(line)});
        through += static_cast<int64_t>(piece.lines.back().characters);
      }
      piece.start = span.start + spoken * before / characters;
      piece.end = span.start + spoken * through / characters;
      pieces.push_back(std::move(piece));
      before = through;
    }
  }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Cue& a, const Cue& b) { return a.start < b.start; });
  pieces = pairDoubleTalk(std::move(pieces));

  std::vector<Cue> cues;
  for (Cue& piece : pieces) {
    if (!cues.empty()) {
      Cue& cue = cues.back();
      const bool joins = piece.start < cue.end || piece.start < cue.start + kShortestCueMs;
      if (joins && fitTogether(cue, piece, format)) {
        cue.lines.insert(cue.lines.end(), std::make_move_iterator(piece.lines.begin()),
                         std::make_move_iterator(piece.lines.end()));
        cue.end = std::max(cue.end, piece.end);
        continue;
      }
      // A piece that would hide the cue before it altogether waits until
      // that cue has been read.
      if (piece.start <= cue.start) {
        piece.start = cue.start + std::clamp<int64_t>(cue.end - cue.start, 1, kShortestCueMs);
        piece.end = std::max(piece.end, piece.start);
      }
    }
    cues.push_back(std::move(piece));
  }
  for (size_t i = 0; i < cues.size(); ++i) {
    Cue& cue = cues[i];
    int64_t end = std::max(cue.end, cue.start + kShortestCueMs);
    end = std::min(end, cue.start + kLongestCueMs);
    if (i + 1 < cues.size()) end = std::min(end, cues[i + 1].start);
    cue.end = std::min(end, last);
  }
  std::erase_if(cues, [](const Cue& cue) { return cue.end <= cue.start; });
  return cues;
}

// The cues within `part`, cut at its ends, their times counted from its start.
std::vector<Cue> partOf(std::vector<Cue> cues, const SubtitlePart& part) {
  const int64_t from = std::llround(part.from * 1000);
  const int64_t to = std::llround(part.to * 1000);
  std::vector<Cue> inside;
  for (Cue& cue : cues) {
    const int64_t start = std::max(cue.start, from);
    const int64_t end = std::min(cue.end, to);
    if (end <= start) continue;
    cue.start = start - from;
    cue.end = end - from;
    inside.push_back(std::move(cue));
  }
  return inside;
}

// A cue's text lines, escaped, each ending in a line feed.
std::string cueText(const Cue& cue, TranscriptFormat format) {
  std::string text;
  if (isDialogue(cue.lines)) {
    for (const CueLine& line : cue.lines) {
      if (format == TranscriptFormat::vtt) {
        if (line.speaker) text += "<v " + webVTTText(oneLine(*line.speaker)) + ">";
        text += "- " + webVTTText(line.text);
        if (line.speaker) text += "</v>";
      } else {
        text += line.speaker ? subRipText(oneLine(*line.speaker)) + ": " : "- ";
        text += subRipText(line.text);
      }
      text += "\n";
    }
    return text;
  }
  const std::optional<std::string>& speaker = cue.lines.front().speaker;
  std::string body;
  for (size_t i = 0; i < cue.lines.size(); ++i) {
    if (i > 0) body += "\n";
    body += format == TranscriptFormat::vtt ? webVTTText(cue.lines[i].text)
                                            : subRipText(cue.lines[i].text);
  }
  if (format == TranscriptFormat::vtt) {
    if (speaker) return "<v " + webVTTText(oneLine(*speaker)) + ">" + body + "</v>\n";
    return body + "\n";
  }
  if (speaker) return subRipText(oneLine(*speaker)) + ": " + body + "\n";
  return body + "\n";
}

}  // namespace

std::string_view formatExtension(TranscriptFormat format) {
  switch (format) {
    case TranscriptFormat::srt: return "srt";
    case TranscriptFormat::vtt: return "vtt";
    case TranscriptFormat::markdown: break;
  }
  return "md";
}

std::string renderSubtitles(const std::vector<Segment>& segments, double duration,
                            TranscriptFormat format, std::optional<SubtitlePart> part) {
  // Only segments with something to show have cues, and only their starts
  // end the cues before them.
  std::vector<Segment> ordered;
  bool timed = true;
  for (Segment& segment : orderSegments(segments)) {
    segment.text = oneLine(segment.text);
    if (!onlySpace(segment.text) && std::isfinite(segment.seconds)) {
      timed = timed && segment.end.has_value();
      ordered.push_back(std::move(segment));
    }
  }
  std::vector<Cue> cues =
      timed ? speechCues(ordered, duration, format) : wholeSecondCues(ordered, duration);
  if (part) cues = partOf(std::move(cues), *part);

  std::string document = format == TranscriptFormat::vtt ? "WEBVTT\n" : "";
  for (size_t i = 0; i < cues.size(); ++i) {
    const Cue& cue = cues[i];
    if (format == TranscriptFormat::vtt) {
      // Appended piece by piece: g++ 12 takes "\n" + a temporary string for
      // an overlapping copy (-Wrestrict) in an optimized build.
      document += '\n';
      document += cueTime(cue.start, '.');
      document += " --> ";
      document += cueTime(cue.end, '.');
      document += '\n';
    } else {
      if (i > 0) document += "\n";
      document += std::to_string(i + 1) + "\n" + cueTime(cue.start, ',') + " --> " +
                  cueTime(cue.end, ',') + "\n";
    }
    document += cueText(cue, format);
  }
  return document;
}

void checkTranscriptOutput(const Recording& recording, const std::string& path,
                           TranscriptFormat format) {
  const std::string extension(formatExtension(format));
  if (asciiLower(pathExtension(path)) != extension) {
    throw CLIError(std::string(format == TranscriptFormat::markdown ? "Transcript" : "Subtitle") +
                   " output must have the ." + extension + " extension.");
  }
  refuseProtectedPath(path);
  const std::string destination = canonicalPath(path);
  const std::string source = canonicalPath(recording.url);
  if (destination == source) throw CLIError("Output must not overwrite the source recording.");
  if (isRecorderPackage(recording.url) && destination.rfind(source + "/", 0) == 0) {
    throw CLIError("Output must not modify the source package.");
  }
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    throw CLIError("Refusing to replace " + path + ": it is a folder. Choose another --out path.");
  }
  if (S_ISREG(info.st_mode) && info.st_size == 0) return;
  if (!S_ISREG(info.st_mode) || !looksLike(fileStart(path), format)) {
    throw CLIError("Refusing to replace " + path + ": it is not a " + formatName(format) +
                   " file. Remove it first or choose another --out path.");
  }
}

}  // namespace colloquo
