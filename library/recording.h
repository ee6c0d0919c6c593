// The record every command works on: one recording the tool knows of.
#ifndef COLLOQUO_LIBRARY_RECORDING_H_
#define COLLOQUO_LIBRARY_RECORDING_H_

#include <functional>
#include <optional>
#include <string>

#include "library/json.h"

namespace colloquo {

// Dates are seconds relative to the reference date 2001-01-01T00:00:00Z.
constexpr double kReferenceDateUnixTime = 978307200.0;
// The earliest date, 0001-01-01T00:00:00Z: earlier than any real recording.
constexpr double kDistantPast = -63113904000.0;

// The creation time a recording file records inside itself (a movie
// header's creation_time), as the file writes it, or nothing. library/ opens
// no media: app/ hands discovery a reader built on the media framework
// (containerDateReader); an empty reader reads nothing.
using EmbeddedDateReader = std::function<std::optional<std::string>(const std::string& path)>;

struct Recording {
  std::string id;    // index "id" text, or pathRecordingId of the location
  std::string url;   // absolute, standardized path of the file or package
  double created = kDistantPast;
  Json row = Json::object();  // the whole index entry; empty when none
};

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_RECORDING_H_
