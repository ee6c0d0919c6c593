#include "transcribe/speech_recognizer.h"
#include "library/errors.h"
namespace colloquo {
std::unique_ptr<SpeechService> newPocketSphinxSpeechService(const std::string&, MediaFramework&) { throw CLIError("not built yet"); }
}
