#include "transcribe/markdown.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "library/clock.h"
#include "library/utf8.h"

namespace colloquo {
namespace {

// A value that is not a number sorts first, where formatClock stamps it
// 00:00, and keeps the comparison a strict weak order.
double sortKey(double seconds) {
  return std::isnan(seconds) ? -std::numeric_limits<double>::infinity() : seconds;
}


// "MM:SS" or "HH:MM:SS" as formatClock writes it: the first field two or
// more digits, the others two digits below 60.
std::optional<int64_t> clockSeconds(std::string_view clock) {
  int64_t total = 0;
  size_t field = 0;
  size_t start = 0;
  while (start <= clock.size()) {
    size_t end = clock.find(':', start);
    if (end == std::string_view::npos) end = clock.size();
    const std::string_view digits = clock.substr(start, end - start);
    if (digits.size() < 2 || (field > 0 && digits.size() != 2) || digits.size() > 12) {
      return std::nullopt;
    }
    int64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (field > 0 && value >= 60) return std::nullopt;
    total = total * 60 + value;
    ++field;
    start = end + 1;
  }
  if (field < 2 || field > 3) return std::nullopt;
  return total;
}

}  // namespace

void forEachSegmentLine(std::string_view document,
                        const std::function<void(const SegmentLine&)>& visit) {
  const size_t header_end = document.find("\n\n");
  if (header_end == std::string_view::npos) return;
  size_t start = header_end + 2;
  while (start < document.size()) {
    size_t end = document.find('\n', start);
    if (end == std::string_view::npos) end = document.size();
    const std::string_view line = document.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() != '[') continue;
    const size_t close = line.find("] ");
    if (close == std::string_view::npos) continue;
    SegmentLine segment;
    segment.clock = line.substr(1, close - 1);
    std::optional<int64_t> seconds = clockSeconds(segment.clock);
    if (!seconds) continue;
    segment.seconds = *seconds;
    segment.text = line.substr(close + 2);
    for (std::string_view label : {kSystemSpeakerLabel, kOtherSpeakerLabel}) {
      const std::string prefix = "**" + std::string(label) + "**: ";
      if (segment.text.substr(0, prefix.size()) == prefix) {
        segment.speaker = label;
        segment.text.remove_prefix(prefix.size());
        break;
      }
    }
    visit(segment);
  }
}

std::vector<Segment> readTranscriptSegments(std::string_view document) {
  std::vector<Segment> segments;
  forEachSegmentLine(document, [&segments](const SegmentLine& line) {
    std::optional<std::string> speaker;
    if (line.speaker) speaker = std::string(*line.speaker);
    // A cached file may have been edited by hand.
    segments.push_back(Segment{static_cast<double>(line.seconds),
                               withoutControlCharacters(line.text), std::move(speaker)});
  });
  return segments;
}

std::vector<Segment> orderSegments(const std::vector<Segment>& segments) {
  // Equal times keep their order of collection: the first source's segments
  // before the second's, each engine's own order within a source.
  std::vector<std::pair<size_t, const Segment*>> ordered;
  ordered.reserve(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) ordered.emplace_back(i, &segments[i]);
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    double left = sortKey(a.second->seconds), right = sortKey(b.second->seconds);
    if (left != right) return left < right;
    return a.first < b.first;
  });
  std::vector<Segment> result;
  result.reserve(segments.size());
  for (const auto& [position, segment] : ordered) result.push_back(*segment);
  return result;
}

std::string renderTranscriptMarkdown(const std::string& source_name, double duration,
                                     bool dual_track, const std::string& engine_name,
                                     const std::string& language,
                                     const std::vector<Segment>& segments) {
  // Every line stays one line whatever a file name or an engine holds: the
  // name shows its control characters escaped, as list shows it; spoken text
  // keeps none.
  std::string document = "# Meeting Transcript\n- Source: " + escapeControlCharacters(source_name);
  document += "\n- Duration: " + formatClock(duration);
  document += "\n- Audio Mode: ";
  document += dual_track ? "Dual-Track (Track 1 = System/Interviewer, Track 2 = Mic/Me)"
                         : "Single-Track (speaker identity is not inferred)";
  document += "\n- Engine: " + engine_name;
  document += "\n- Language: " + language;
  document += "\n\n";
  for (const Segment& segment : orderSegments(segments)) {
    if (segment.text.empty()) continue;
    document += "[" + formatClock(segment.seconds) + "] ";
    if (segment.speaker) document += "**" + *segment.speaker + "**: ";
    document += withoutControlCharacters(segment.text) + "\n";
  }
  if (segments.empty()) document += "_No speech recognized._\n";
  return document;
}

}  // namespace colloquo
