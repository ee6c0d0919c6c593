#include "library/index_update.h"
#include "library/errors.h"
namespace colloquo {
void updateIndexEntry(const Context&, const std::string&, const std::string&, const std::string&) { throw CLIError("not built yet"); }
void recordProductInIndex(const Context&, const Recording&, const std::string&, const std::string&) { throw CLIError("not built yet"); }
}
