#include "export/export_audio.h"
#include "library/errors.h"
namespace colloquo {
std::string exportAudio(const Context&, const Recording&, const std::string&, const std::optional<std::string>&, bool) { throw CLIError("not built yet"); }
}
