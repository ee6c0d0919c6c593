// Shared libraries opened while the tool runs, for back ends that only some
// commands need: a run that never needs one never pays for loading it.
#ifndef COLLOQUO_LIBRARY_LOADED_LIBRARY_H_
#define COLLOQUO_LIBRARY_LOADED_LIBRARY_H_

#include <string>
#include <utility>

namespace colloquo {

// One library opened with dlopen. It stays loaded until the process ends,
// on purpose: objects it made, threads it started and handlers it installed
// may outlive any owner here, so unloading it could never be safe.
class LoadedLibrary {
 public:
  // Opens `name` with every symbol bound at once, so a missing symbol fails
  // here and not in the middle of a command. An absolute path is taken as
  // it is; a bare file name (a soname such as "libespeak-ng.so.1") is looked
  // up where the dynamic loader looks for the program's own libraries.
  // Fails with PlatformError carrying the loader's reason, which names the
  // library ("<name>: cannot open shared object file: No such file or
  // directory").
  static LoadedLibrary open(const std::string& name);

  // The address of the function or object `symbol`. Fails with
  // PlatformError("<name>", "it has no symbol <symbol>").
  void* symbol(const char* symbol) const;

  // The function `symbol`, of the type F (a function type).
  template <typename F>
  F* function(const char* symbol) const {
    return reinterpret_cast<F*>(this->symbol(symbol));
  }

  const std::string& name() const { return name_; }

 private:
  LoadedLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}

  std::string name_;
  void* handle_;
};

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_LOADED_LIBRARY_H_
