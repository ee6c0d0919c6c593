// The Markdown transcript, written and read back.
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

// These texts are written by renderTranscriptMarkdown and compared whole by readTranscriptHeader.
// Changing one means that transcripts already saved with the old wording no longer read as
// dual-track.
constexpr std::string_view kDualTrackMode =
    "Dual-Track (Track 1 = System/Interviewer, Track 2 = Mic/Me)";
constexpr std::string_view kDualTrackMicFirstMode =
    "Dual-Track (Track 1 = Mic/Me, Track 2 = System/Interviewer)";
constexpr std::string_view kSingleTrackMode = "Single-Track (speaker identity is not inferred)";

constexpr std::string_view kAudioModeKey = "- Audio Mode: ";
constexpr std::string_view kSpeakersKey = "- Speakers: ";
constexpr std::string_view kEngineKey = "- Engine: ";
constexpr std::string_view kLanguageKey = "- Language: ";
constexpr std::string_view kMicMark = " (mic)";
constexpr std::string_view kSystemMark = " (system)";

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr shortens the count to what is there, so a text shorter than the prefix simply compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "<mic> (mic), <system> (system)"; names hold no comma.
std::string speakersValue(const SpeakerNames& names) {
  return names.mic + std::string(kMicMark) + ", " + names.system + std::string(kSystemMark);
}

// Accepts only what speakersValue writes. "Ana (mic), Bo (system)" splits at the comma into "Ana
// (mic)" and " Bo (system)", and losing the marks and the space leaves Ana and Bo. Empty or equal
// names are refused, as a label could then not tell the sides apart.
std::optional<SpeakerNames> parseSpeakersValue(std::string_view value) {
  const size_t comma = value.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view mic = value.substr(0, comma);
  std::string_view system = value.substr(comma + 1);
  if (!endsWith(mic, kMicMark) || !startsWith(system, " ") || !endsWith(system, kSystemMark)) {
    return std::nullopt;
  }
  mic.remove_suffix(kMicMark.size());
  system.remove_prefix(1);
  system.remove_suffix(kSystemMark.size());
  if (mic.empty() || system.empty() || mic == system) return std::nullopt;
  return SpeakerNames{std::string(mic), std::string(system)};
}

// Calls `visit` with each line of `text` (without its line feed).
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  size_t start = 0;
  // The strict bound means a final line feed adds no empty line at the end, while empty lines in
  // between are visited: "a\n\nb" gives "a", "" and "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    visit(text.substr(start, end - start));
    start = end + 1;
  }
}

// "MM:SS" or "HH:MM:SS" as formatClock writes it: the first field two or
// more digits, the others two digits below 60.
std::optional<int64_t> clockSeconds(std::string_view clock) {
  int64_t total = 0;
  size_t field = 0;
  size_t start = 0;
  // Runs once more when the text ends in a colon, so that "01:02:" yields an empty third field and
  // is refused by the length check.
  while (start <= clock.size()) {
    size_t end = clock.find(':', start);
    if (end == std::string_view::npos) end = clock.size();
    const std::string_view digits = clock.substr(start, end - start);
    // Twelve digits at most keep the sum within 64 bits: even a first field of 999999999999
    // multiplied by 3600 stays near 3.6e15.
    if (digits.size() < 2 || (field > 0 && digits.size() != 2) || digits.size() > 12) {
      return std::nullopt;
    }
    int64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (field > 0 && value >= 60) return std::nullopt;
    // Each further field shifts the total by a factor of 60: "01:02:03" goes 1, 62, 3723.
    total = total * 60 + value;
    ++field;
    start = end + 1;
  }
  if (field < 2 || field > 3) return std::nullopt;
  return total;
}

// The bold prefixes of a document's two sides, the longer first, so that a
// name that begins like the other one is still told apart.
struct SideLabels {
  // Holds copies of the names, so the labels may outlive the header they were built from.
  std::string first;
  std::string second;
  explicit SideLabels(const SpeakerNames& names)
      : first(names.system.size() >= names.mic.size() ? names.system : names.mic),
        second(names.system.size() >= names.mic.size() ? names.mic : names.system) {}
};

// Splits "[01:05] **Bo**: Hi" into clock 01:05, 65 seconds, speaker Bo and text "Hi", provided Bo
// is one of the labels. An unknown bold name is no speaker and stays in the text. The text remains
// a view into the line, so the document must outlive the result.
std::optional<SegmentLine> parseSegmentLine(std::string_view line, const SideLabels& labels) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  const size_t close = line.find("] ");
  if (close == std::string_view::npos) return std::nullopt;
  SegmentLine segment;
  segment.clock = line.substr(1, close - 1);
  std::optional<int64_t> seconds = clockSeconds(segment.clock);
  if (!seconds) return std::nullopt;
  segment.seconds = *seconds;
  segment.text = line.substr(close + 2);
  for (const std::string* label : {&labels.first, &labels.second}) {
    const std::string prefix = "**" + *label + "**: ";
    if (startsWith(segment.text, prefix)) {
      // Taken before the prefix is removed, because offset 2 skips the opening asterisks only
      // while the text still begins with them.
      segment.speaker = segment.text.substr(2, label->size());
      segment.text.remove_prefix(prefix.size());
      break;
    }
  }
  return segment;
}

}  // namespace

// The header ends at the first blank line; without one nothing is read and every field keeps its
// default. Unknown lines are passed over.
TranscriptHeader readTranscriptHeader(std::string_view document) {
  TranscriptHeader header;
  const size_t header_end = document.find("\n\n");
  if (header_end == std::string_view::npos) return header;
  forEachLine(document.substr(0, header_end), [&header](std::string_view line) {
    if (startsWith(line, kEngineKey)) {
      header.engine = std::string(line.substr(kEngineKey.size()));
    } else if (startsWith(line, kLanguageKey)) {
      header.language = std::string(line.substr(kLanguageKey.size()));
    } else if (startsWith(line, kAudioModeKey)) {
      const std::string_view mode = line.substr(kAudioModeKey.size());
      header.dualTrack = mode == kDualTrackMode || mode == kDualTrackMicFirstMode;
      // Tracks are counted from 0 here and from 1 in the text, so "Track 2 = Mic/Me" becomes 1.
      // For any other mode micTrack keeps its default.
      if (mode == kDualTrackMode) header.micTrack = 1;
      if (mode == kDualTrackMicFirstMode) header.micTrack = 0;
    } else if (startsWith(line, kSpeakersKey)) {
      // A speakers line that does not parse leaves the default names in place.
      if (auto names = parseSpeakersValue(line.substr(kSpeakersKey.size()))) {
        header.names = std::move(*names);
      }
    }
  });
  return header;
}

void forEachSegmentLine(std::string_view document,
                        const std::function<void(const SegmentLine&)>& visit) {
  const size_t header_end = document.find("\n\n");
  if (header_end == std::string_view::npos) return;
  const SideLabels labels(readTranscriptHeader(document).names);
  // Starts behind both line feeds of the blank line. Body lines that are not segments, such as the
  // note for a recording without speech, are skipped without a word.
  forEachLine(document.substr(header_end + 2), [&](std::string_view line) {
    if (std::optional<SegmentLine> segment = parseSegmentLine(line, labels)) visit(*segment);
  });
}

// Works from the old header names to the new ones and returns the document unchanged when it has
// no header end, already carries these names, or has no speaker to rename.
std::string renameSpeakers(std::string_view document, const SpeakerNames& names) {
  const size_t header_end = document.find("\n\n");
  if (header_end == std::string_view::npos) return std::string(document);
  const TranscriptHeader header = readTranscriptHeader(document);
  if (header.names == names) return std::string(document);
  const SideLabels labels(header.names);
  const std::string_view body = document.substr(header_end + 2);
  // A dual-track document counts as labelled even with an empty body. A single-track one needs at
  // least one line with a known speaker, or a speakers line would name people who appear nowhere.
  bool labelled = header.dualTrack;
  forEachLine(body, [&](std::string_view line) {
    std::optional<SegmentLine> segment = parseSegmentLine(line, labels);
    if (segment && segment->speaker) labelled = true;
  });
  if (!labelled) return std::string(document);

  std::string renamed;
  bool named = names.isDefault();  // own labels need no header line
  forEachLine(document.substr(0, header_end), [&](std::string_view line) {
    // The old speakers line is dropped and a new one goes right after the audio mode, where
    // renderTranscriptMarkdown puts it.
    if (startsWith(line, kSpeakersKey)) return;
    renamed.append(line).append("\n");
    if (!named && startsWith(line, kAudioModeKey)) {
      renamed.append(kSpeakersKey).append(speakersValue(names)).append("\n");
      named = true;
    }
  });
  // A header without an audio mode line gets the names at its end instead, since the body's new
  // labels could not be recognized without them.
  if (!named) renamed.append(kSpeakersKey).append(speakersValue(names)).append("\n");
  // Together with the line feed of the last header line this forms the blank line that readers
  // look for.
  renamed.append("\n");
  // The body line by line, each with the line feed it had (the last may have
  // none).
  size_t start = 0;
  // forEachLine is not used here because it does not tell whether the last line ended with a line
  // feed.
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    const bool has_feed = end != std::string_view::npos;
    if (!has_feed) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    std::optional<SegmentLine> segment = parseSegmentLine(line, labels);
    if (segment && segment->speaker) {
      // A parsed speaker is one of the two old names, so whatever is not the mic is the system
      // side. Each line is rewritten once from the old names, so even a swap works: with Ana and
      // Bo exchanged, Ana's lines become Bo's and Bo's become Ana's.
      const std::string& name = *segment->speaker == header.names.mic ? names.mic : names.system;
      renamed.append("[").append(segment->clock).append("] **").append(name).append("**: ");
      renamed.append(segment->text);
    } else {
      renamed.append(line);
    }
    if (has_feed) renamed.append("\n");
    start = end + 1;
  }
  return renamed;
}

// Times come back as whole seconds, since the clock text holds no fractions. Speaker names are
// copied, so the segments do not depend on the document's memory.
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
  // The position settles ties, which std::sort alone would leave in any order. Times 5, 2, 5 come
  // out as positions 1, 0, 2.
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

std::vector<Segment> shownSegments(const std::vector<Segment>& segments) {
  std::vector<Segment> shown;
  // orderSegments returns copies, so moving out of them leaves the caller's segments untouched.
  for (Segment& segment : orderSegments(segments)) {
    if (!segment.text.empty()) shown.push_back(std::move(segment));
  }
  return shown;
}

std::string renderTranscriptMarkdown(const std::string& source_name, double duration,
                                     bool dual_track, const std::string& engine_name,
                                     const std::string& language,
                                     const std::vector<Segment>& segments,
                                     const TranscriptSides& sides) {
  // Every line stays one line whatever a file name or an engine holds: the
  // name shows its control characters escaped, as list shows it; spoken text
  // keeps none.
  std::string document = "# Meeting Transcript\n- Source: " + escapeControlCharacters(source_name);
  document += "\n- Duration: " + formatClock(duration);
  document += "\n";
  document += kAudioModeKey;
  if (!dual_track) {
    document += kSingleTrackMode;
  } else {
    // Only 0 selects the mic-first wording; any other micTrack is written as the mic on track 2.
    document += sides.micTrack == 0 ? kDualTrackMicFirstMode : kDualTrackMode;
  }
  // A transcript without speakers (one side of a single-track recording) has
  // no names to give.
  const bool labelled =
      dual_track || std::any_of(segments.begin(), segments.end(),
                                [](const Segment& segment) { return segment.speaker; });
  // Default names are left out, and readTranscriptHeader falls back to its defaults when the line
  // is absent.
  if (labelled && !sides.names.isDefault()) {
    document += "\n";
    document += kSpeakersKey;
    document += speakersValue(sides.names);
  }
  document += "\n- Engine: " + engine_name;
  document += "\n- Language: " + language;
  // Ends the header: the reading functions take the first blank line as the border to the body.
  document += "\n\n";
  for (const Segment& segment : shownSegments(segments)) {
    // Appended piece by piece: g++ 12 takes "[" + a temporary string for an
    // overlapping copy (-Wrestrict) in an optimized build.
    document += '[';
    document += formatClock(segment.seconds);
    document += "] ";
    // The label comes from the segment, not from sides. It reads back as a speaker only if it
    // equals one of the two names the header gives or implies.
    if (segment.speaker) document += "**" + *segment.speaker + "**: ";
    document += withoutControlCharacters(segment.text) + "\n";
  }
  // The note does not begin with a bracket, so reading the document back yields no segments.
  if (segments.empty()) document += "_No speech recognized._\n";
  return document;
}

}  // namespace colloquo
