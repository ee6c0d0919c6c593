#include "transcribe/markdown.h"
#include "library/errors.h"
namespace colloquo {
std::vector<Segment> orderSegments(const std::vector<Segment>&) { throw CLIError("not built yet"); }
std::string renderTranscriptMarkdown(const std::string&, double, bool, const std::string&, const std::string&, const std::vector<Segment>&) { throw CLIError("not built yet"); }
}
