#include "transcribe/whisper_output.h"
#include "library/errors.h"
namespace colloquo {
std::vector<Segment> readWhisperOutput(const std::string&) { throw CLIError("not built yet"); }
Segment parseMLXSegment(const Json&) { throw CLIError("not built yet"); }
Segment parseWhisperCLISegment(const Json&) { throw CLIError("not built yet"); }
}
