#include "transcribe/recognition.h"
#include "library/errors.h"
namespace colloquo {
void authorizeSpeech(SpeechService&) { throw CLIError("not built yet"); }
std::vector<Segment> recognizeInSlices(const Context&, const std::string&, SpeechRecognizer&, const std::string&, const RecognitionLimits&) { throw CLIError("not built yet"); }
std::vector<Segment> recognize(const std::string&, SpeechRecognizer&, double, const RecognitionLimits&) { throw CLIError("not built yet"); }
std::vector<Segment> phrasesFromWords(const std::vector<WordSegment>&, double) { throw CLIError("not built yet"); }
}
