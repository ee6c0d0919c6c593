#include "library/json.h"
#include "library/errors.h"
namespace colloquo {
std::string serializeJSON(const Json& value) { return value.dump(2); }
Json parseJSON(const std::string& bytes, const std::string& subject) { (void)bytes; (void)subject; throw CLIError("not built yet"); }
}
