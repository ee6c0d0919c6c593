#include "frames/extract_frames.h"
#include "library/errors.h"
namespace colloquo {
std::string frameFileName(double) { throw CLIError("not built yet"); }
Json extractFrames(const Context&, const Recording&, const std::optional<std::vector<double>>&, int64_t, const std::optional<std::string>&) { throw CLIError("not built yet"); }
}
