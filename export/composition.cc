#include "export/composition.h"
#include "library/errors.h"
namespace colloquo {
AudioComposition composeAudio(const std::vector<AudioSource>&, double) { throw CLIError("not built yet"); }
ExportSession makeExportSession(const AudioComposition&) { throw CLIError("not built yet"); }
void runExport(const Context&, const ExportSession&, const std::string&, const ProgressCallback&) { throw CLIError("not built yet"); }
}
