#include "library/loaded_library.h"

#include <dlfcn.h>

#include <utility>

#include "library/errors.h"

namespace colloquo {

LoadedLibrary LoadedLibrary::open(const std::string& name) {
  // RTLD_LOCAL: the library's symbols serve only those who ask for them
  // here, so two back ends never bind to each other's by accident.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    throw PlatformError(reason != nullptr ? std::string(reason)
                                          : name + ": cannot be loaded");
  }
  return LoadedLibrary(name, handle);
}

void* LoadedLibrary::symbol(const char* symbol) const {
  ::dlerror();
  void* address = ::dlsym(handle_, symbol);
  if (address == nullptr) throw PlatformError(name_, std::string("it has no symbol ") + symbol);
  return address;
}

}  // namespace colloquo
