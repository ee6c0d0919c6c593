#include "transcribe/engine.h"
#include "library/errors.h"
namespace colloquo {
std::optional<std::string> findExecutable(const Context&, const std::string&) { throw CLIError("not built yet"); }
Engine selectEngine(const Context&, const std::string&) { throw CLIError("not built yet"); }
}
