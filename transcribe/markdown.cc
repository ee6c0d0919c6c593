#include "transcribe/markdown.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "library/clock.h"

namespace colloquo {
namespace {

// A value that is not a number sorts first, where formatClock stamps it
// 00:00, and keeps the comparison a strict weak order.
double sortKey(double seconds) {
  return std::isnan(seconds) ? -std::numeric_limits<double>::infinity() : seconds;
}

std::string joinLines(const std::string& text) {
  std::string joined = text;
  std::replace(joined.begin(), joined.end(), '\n', ' ');
  return joined;
}

}  // namespace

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
  std::string document = "# Meeting Transcript\n- Source: " + joinLines(source_name);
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
    document += joinLines(segment.text) + "\n";
  }
  if (segments.empty()) document += "_No speech recognized._\n";
  return document;
}

}  // namespace colloquo
