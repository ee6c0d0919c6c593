#include "library/package.h"
#include "library/errors.h"
namespace colloquo {
bool isRecorderPackage(const std::string&) { throw CLIError("not built yet"); }
VPKPackage readPackage(const std::string&) { throw CLIError("not built yet"); }
std::optional<std::string> packageMember(const std::string&, const std::optional<std::string>&, const std::vector<std::string>&) { throw CLIError("not built yet"); }
}
