/*
 * Each function here throws a CLIError as soon as it is called, whatever its arguments, so callers
 * get no value back.
 */
#include "media/summary.h"
#include "library/errors.h"
namespace colloquo {
Json recordingSummary(const Context&, const Recording&, bool) { throw CLIError("not built yet"); }
int64_t recordingSize(const std::string&) { throw CLIError("not built yet"); }
Json cachedProductPath(const Context&, const Recording&, const std::string&, const std::string&) { throw CLIError("not built yet"); }
std::string codecString(uint32_t) { throw CLIError("not built yet"); }
}
