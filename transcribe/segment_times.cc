// The times file beside a cached transcript, written and matched to it.
#include "transcribe/segment_times.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "library/errors.h"
#include "library/file_handles.h"
#include "transcribe/markdown.h"

namespace colloquo {
namespace {

constexpr std::string_view kFirstLine = "colloquo-segment-times 1";
// About ten years in milliseconds: a time beyond it is no time of a recording.
constexpr int64_t kLatestMilliseconds = int64_t{1} << 48;

struct Times {
  int64_t start = 0;
  std::optional<int64_t> end;
};

// Milliseconds at or after 0; what is not a number counts as 0, as the
// document's clock stamps it.
int64_t milliseconds(double seconds, bool round_down) {
  if (!(seconds > 0)) return 0;
  const double value = round_down ? std::floor(seconds * 1000) : std::round(seconds * 1000);
  return value >= static_cast<double>(kLatestMilliseconds) ? kLatestMilliseconds
                                                           : static_cast<int64_t>(value);
}

std::optional<int64_t> parseMilliseconds(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > kLatestMilliseconds) return std::nullopt;
  return value;
}

// The entries of a times file, or nothing when it is not one.
std::optional<std::vector<Times>> parseTimes(std::string_view text) {
  if (text.substr(0, kFirstLine.size()) != kFirstLine) return std::nullopt;
  text.remove_prefix(kFirstLine.size());
  if (text.empty() || text.front() != '\n') return std::nullopt;
  text.remove_prefix(1);
  std::vector<Times> entries;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    Times entry;
    std::optional<int64_t> start = parseMilliseconds(line.substr(0, space));
    if (!start) return std::nullopt;
    entry.start = *start;
    const std::string_view end_text = line.substr(space + 1);
    if (end_text != "-") {
      entry.end = parseMilliseconds(end_text);
      if (!entry.end || *entry.end < entry.start) return std::nullopt;
    }
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace

std::string segmentTimesPath(const std::string& transcript_path) {
  const std::string_view markdown = ".md";
  std::string stem = transcript_path;
  if (stem.size() >= markdown.size() &&
      stem.compare(stem.size() - markdown.size(), markdown.size(), markdown) == 0) {
    stem.resize(stem.size() - markdown.size());
  }
  return stem + ".times";
}

std::string segmentTimesText(const std::vector<Segment>& shown) {
  std::string text(kFirstLine);
  text += '\n';
  for (const Segment& segment : shown) {
    // The start is rounded down, so that it stays within its line's second.
    const int64_t start = milliseconds(segment.seconds, true);
    text += std::to_string(start) + ' ';
    if (segment.end && std::isfinite(*segment.end)) {
      text += std::to_string(std::max(start, milliseconds(*segment.end, false)));
    } else {
      text += '-';
    }
    text += '\n';
  }
  return text;
}

std::vector<Segment> segmentsWithTimes(std::string_view document, std::string_view times_text) {
  std::vector<Segment> segments = readTranscriptSegments(document);
  std::optional<std::vector<Times>> times = parseTimes(times_text);
  if (!times || times->size() != segments.size()) return segments;
  for (size_t i = 0; i < segments.size(); ++i) {
    if ((*times)[i].start / 1000 != static_cast<int64_t>(segments[i].seconds)) return segments;
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    const Times& entry = (*times)[i];
    segments[i].seconds = static_cast<double>(entry.start) / 1000;
    segments[i].end = static_cast<double>(entry.end.value_or(entry.start)) / 1000;
  }
  return segments;
}

std::vector<Segment> readSegmentsWithTimes(std::string_view document,
                                           const std::string& times_path) {
  std::string text;
  try {
    text = readFileBytes(times_path);
  } catch (const PlatformError&) {
    // Missing (an older cache) or unreadable: the whole seconds serve.
  }
  return segmentsWithTimes(document, text);
}

}  // namespace colloquo
