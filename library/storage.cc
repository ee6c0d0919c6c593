#include "library/storage.h"
#include "library/errors.h"
#include "library/recording.h"
namespace colloquo {
std::string fileURLFromArgument(const Context&, const std::string&) { throw CLIError("not built yet"); }
std::string standardizePath(const std::string&) { throw CLIError("not built yet"); }
std::string canonicalPath(const std::string&) { throw CLIError("not built yet"); }
void refuseProtectedPath(const std::string&) { throw CLIError("not built yet"); }
void ensurePrivateDirectory(const std::string&) { throw CLIError("not built yet"); }
void writePrivateFile(const std::string&, const std::string&) { throw CLIError("not built yet"); }
std::string pathRecordingId(const std::string&) { throw CLIError("not built yet"); }
std::string cacheStem(const Context&, const std::string&) { throw CLIError("not built yet"); }
std::string cachedAudioExportURL(const Context&, const Recording&) { throw CLIError("not built yet"); }
std::string cachedTranscriptURL(const Context&, const Recording&) { throw CLIError("not built yet"); }
bool fileExists(const std::string&) { throw CLIError("not built yet"); }
bool isDirectory(const std::string&) { throw CLIError("not built yet"); }
std::string readFileBytes(const std::string&) { throw CLIError("not built yet"); }
std::string lastPathComponent(const std::string&) { throw CLIError("not built yet"); }
std::string deletingLastPathComponent(const std::string&) { throw CLIError("not built yet"); }
std::string pathExtension(const std::string&) { throw CLIError("not built yet"); }
std::string appendPath(const std::string&, const std::string&) { throw CLIError("not built yet"); }
}
