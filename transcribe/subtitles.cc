#include "transcribe/subtitles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/package.h"
#include "library/storage.h"
#include "transcribe/markdown.h"

namespace colloquo {
namespace {

constexpr double kLongestCue = 7;
constexpr double kShortestCue = 1;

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
                            TranscriptFormat format) {
  // Only segments with something to show have cues, and only their starts
  // end the cues before them.
  std::vector<Segment> ordered;
  for (Segment& segment : orderSegments(segments)) {
    segment.text = oneLine(segment.text);
    if (!onlySpace(segment.text) && std::isfinite(segment.seconds)) {
      ordered.push_back(std::move(segment));
    }
  }
  std::string document = format == TranscriptFormat::vtt ? "WEBVTT\n" : "";
  int64_t number = 0;
  for (size_t i = 0; i < ordered.size(); ++i) {
    const Segment& segment = ordered[i];
    const std::string& text = segment.text;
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

    ++number;
    if (format == TranscriptFormat::vtt) {
      document += "\n" + cueTime(start_ms, '.') + " --> " + cueTime(end_ms, '.') + "\n";
      if (segment.speaker) {
        document += "<v " + webVTTText(oneLine(*segment.speaker)) + ">" + webVTTText(text) +
                    "</v>\n";
      } else {
        document += webVTTText(text) + "\n";
      }
    } else {
      if (number > 1) document += "\n";
      document += std::to_string(number) + "\n" + cueTime(start_ms, ',') + " --> " +
                  cueTime(end_ms, ',') + "\n";
      if (segment.speaker) document += subRipText(oneLine(*segment.speaker)) + ": ";
      document += subRipText(text) + "\n";
    }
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
