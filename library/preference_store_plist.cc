#include "library/preference_store.h"
#include "library/errors.h"
namespace colloquo {
std::unique_ptr<PreferenceStore> newPlistPreferenceStore(const std::string&) { throw CLIError("not built yet"); }
}
