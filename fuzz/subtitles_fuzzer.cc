// A cached transcript and the segment times beside it (both files a user or
// another program may have changed), read back, renamed and laid out as
// subtitles; and the --speakers words. Input: the document, a NUL, the times
// file; the first line of the document also stands for --speakers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "library/errors.h"
#include "library/utf8.h"
#include "transcribe/markdown.h"
#include "transcribe/segment_times.h"
#include "transcribe/speakers.h"
#include "transcribe/subtitles.h"
#include "transcribe/text_lines.h"

namespace {

using namespace colloquo;

// "HH:MM:SS,mmm" or "HH:MM:SS.mmm" (hours may grow) as milliseconds.
long long cueMilliseconds(std::string_view text) {
  long long hours = 0, minutes = 0, seconds = 0, millis = 0;
  char separator = 0;
  std::sscanf(std::string(text).c_str(), "%lld:%lld:%lld%c%lld", &hours, &minutes, &seconds,
              &separator, &millis);
  return ((hours * 60 + minutes) * 60 + seconds) * 1000 + millis;
}

// Every cue of `document` starts before it ends; with `timed`, no cue starts
// before the one before it has ended.
void checkCues(const std::string& document, bool timed) {
  long long last_end = 0;
  size_t start = 0;
  while (start < document.size()) {
    size_t end = document.find('\n', start);
    if (end == std::string::npos) end = document.size();
    const std::string_view line(document.data() + start, end - start);
    start = end + 1;
    const size_t arrow = line.find(" --> ");
    if (arrow == std::string_view::npos) continue;
    const long long cue_start = cueMilliseconds(line.substr(0, arrow));
    const long long cue_end = cueMilliseconds(line.substr(arrow + 5));
    fuzz::require(cue_start < cue_end, "a cue ends before it starts", std::string(line));
    if (timed) fuzz::require(last_end <= cue_start, "cues overlap", std::string(line));
    last_end = cue_end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string document = input.substr(0, nul);
  const std::string times = nul == std::string::npos ? "" : input.substr(nul + 1);

  // The command refuses a cached transcript that is not UTF-8.
  if (!isValidUTF8(document)) return 0;
  const std::vector<Segment> segments = segmentsWithTimes(document, times);
  bool timed = !segments.empty();
  for (const Segment& segment : segments) timed = timed && segment.end.has_value();
  for (TranscriptFormat format : {TranscriptFormat::srt, TranscriptFormat::vtt}) {
    const std::string subtitles = renderSubtitles(segments, 3600, format);
    fuzz::require(isValidUTF8(subtitles), "subtitles not UTF-8", subtitles);
    checkCues(subtitles, timed);
    checkCues(renderSubtitles(segments, 3600, format, SubtitlePart{1.5, 60}), timed);
  }

  const std::string first_line = document.substr(0, document.find('\n'));
  try {
    const SpeakerNames names = parseSpeakerNames(first_line);
    fuzz::require(!names.mic.empty() && !names.system.empty() && names.mic != names.system &&
                      characterCount(names.mic) <= kLongestSpeakerName,
                  "names accepted that cannot name two sides", first_line);
    const std::string renamed = renameSpeakers(document, names);
    fuzz::require(readTranscriptSegments(renamed).size() == segments.size(),
                  "renaming changed the segments", renamed);
    if (renamed != document) {
      fuzz::require(readTranscriptHeader(renamed).names == names, "names not read back",
                    renamed);
    }
  } catch (const CLIError& error) {
    fuzz::require(error.message().rfind("--speakers ", 0) == 0, "wrong message",
                  error.message());
  }
  return 0;
}
