#include "transcribe/transcript.h"
#include "library/errors.h"
namespace colloquo {
TranscriptResult transcribeRecording(const Context&, const Recording&, const std::string&, const std::string&, bool) { throw CLIError("not built yet"); }
}
