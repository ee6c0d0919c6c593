/*
 * Answers every convertToWAV call with a CLIError, touching no file.
 */
#include "transcribe/whisper_runner.h"
#include "library/errors.h"
namespace colloquo {
void convertToWAV(MediaFramework&, const std::string&, const std::string&) { throw CLIError("not built yet"); }
}
