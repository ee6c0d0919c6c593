/*
 * Defines the script constant and a runWhisper that throws CLIError without starting a process.
 */
#include "transcribe/whisper_runner.h"
#include "library/errors.h"
namespace colloquo {
const char* const kMLXWhisperScript = "";
std::vector<Segment> runWhisper(const Context&, const std::string&, const Engine&, const std::string&, const std::string&, const WhisperLimits&) { throw CLIError("not built yet"); }
}
