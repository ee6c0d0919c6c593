#include "library/index_reader.h"
#include "library/errors.h"
namespace colloquo {
std::vector<Json> readRecordingIndex(const Context&) { throw CLIError("not built yet"); }
Recording recordingFromIndexEntry(const std::string&, const Json&) { throw CLIError("not built yet"); }
std::optional<double> parseCreatedAt(const Json*) { throw CLIError("not built yet"); }
std::string formatISO8601(double) { throw CLIError("not built yet"); }
}
