#include "library/uuid.h"
#include "library/errors.h"
namespace colloquo {
std::string newUUIDString() { throw CLIError("not built yet"); }
}
