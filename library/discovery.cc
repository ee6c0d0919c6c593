#include "library/discovery.h"
#include "library/errors.h"
namespace colloquo {
std::vector<Recording> discoverRecordings(const Context&, const std::optional<std::string>&) { throw CLIError("not built yet"); }
Recording resolveRecording(const Context&, const std::string&) { throw CLIError("not built yet"); }
}
