/*
 * Lists recordings or describes one by turning each into a summary map, then rendering the map as
 * text or handing it over as JSON. The list builds summaries with strict=false and the single
 * description with strict=true, which decides whether unreadable media ends the command. In text
 * output, values other than the table's duration pass through plainText() and then displayText(),
 * so the escaping covers the final text.
 */
#include "app/list_info.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "app/arguments.h"
#include "app/summary.h"
#include "library/discovery.h"
#include "media/probe.h"

namespace colloquo {
namespace {

constexpr int64_t kLargestLimit = 10000;

// Ids, dates and file names come from the recorder's index and the file
// system: a tab or line feed in one must not start another cell or row.
std::string field(const Json& summary, const char* key) {
  // An absent key is treated as a null value, so the cell is still written and the row keeps its
  // six columns.
  auto found = summary.find(key);
  return displayText(plainText(found == summary.end() ? Json() : *found));
}

// A duration that is not a number (an index row may hold anything) shows as 0.
double durationOf(const Json& summary) {
  auto found = summary.find("durationSeconds");
  if (found == summary.end() || !found->is_number()) return 0;
  return found->get<double>();
}

}  // namespace

std::string listTable(const std::vector<Json>& summaries) {
  std::string out = "ID\tCREATED\tDURATION\tAUDIO\tVIDEO\tFILE\n";
  for (const Json& summary : summaries) {
    out += field(summary, "id") + "\t" + field(summary, "createdAt") + "\t" +
           formatClock(durationOf(summary)) + "\t" + field(summary, "audioTrackCount") + "\t" +
           field(summary, "hasVideo") + "\t" + field(summary, "fileName") + "\n";
  }
  return out;
}

std::string infoLines(const Json& summary) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  // Byte order puts capitals first, so "Zulu" comes before "cachedTranscript".
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const std::string& key : keys) {
    out += displayText(key) + ": " + displayText(plainText(summary.at(key))) + "\n";
  }
  return out;
}

CommandOutput listCommand(const Locations& locations, PreferenceStore& recorder_defaults,
                          MediaFramework& media, const std::map<std::string, std::string>& values,
                          bool json) {
  // Must stay ahead of discovery so that a bad value fails first. Without the option the limit is
  // the int64 maximum, which cuts nothing.
  const int64_t limit = integerOption("--limit", std::numeric_limits<int64_t>::max(),
                                      kLargestLimit, true, values);
  std::optional<std::string> dir;
  if (auto found = values.find("--dir"); found != values.end()) dir = found->second;

  std::vector<Recording> recordings =
      discoverRecordings(locations, recorder_defaults, dir, containerDateReader(media));
  // The limit is not negative, so the cast keeps its value. Cutting before the summaries are built
  // saves probing dropped recordings: five found with a limit of 2 means two summaries.
  if (static_cast<uint64_t>(limit) < recordings.size()) {
    recordings.resize(static_cast<size_t>(limit));
  }
  std::vector<Json> summaries;
  summaries.reserve(recordings.size());
  for (const Recording& recording : recordings) {
    summaries.push_back(recordingSummary(locations, media, recording, /*strict=*/false));
  }

  if (json) return CommandOutput::document(Json(summaries));
  return CommandOutput::lines(listTable(summaries));
}

CommandOutput infoCommand(const Locations& locations, PreferenceStore& recorder_defaults,
                          MediaFramework& media, const std::string& argument, bool json) {
  Recording recording =
      resolveRecording(locations, recorder_defaults, argument, containerDateReader(media));
  Json summary = recordingSummary(locations, media, recording, /*strict=*/true);
  if (json) return CommandOutput::document(std::move(summary));
  return CommandOutput::lines(infoLines(summary));
}

}  // namespace colloquo
