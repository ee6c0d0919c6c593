// The command body of colloquo-cli: parse, answer help, check the recording
// arguments, run exactly one command through the dispatch table, and print
// its result once the command's work has returned.
#ifndef COLLOQUO_APP_CLI_H_
#define COLLOQUO_APP_CLI_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"
#include "library/locations.h"

namespace colloquo {

// The usage text, without a line feed of its own.
std::string_view usageText();

// Runs the command named by `arguments` (the process arguments after the
// program name) in the locations `locations`, lending the command the backends of
// `services` it uses, writes results to `out` and returns the exit status (0,
// or search's 1 for nothing found). A failing command writes nothing to
// `out`; its error (CLIError, PlatformError or any other std::exception)
// travels out unchanged for the caller to report.
int runCommandLine(const Locations& locations, const Services& services,
                   const std::vector<std::string>& arguments, std::ostream& out);

// The exit status of a run of `arguments` that failed: 2 for a command whose
// statuses are grep's (search), else 1.
int failureStatus(const std::vector<std::string>& arguments);

}  // namespace colloquo

#endif  // COLLOQUO_APP_CLI_H_
