#include "library/current_directory.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "library/errors.h"

namespace colloquo {

std::string processCurrentDirectory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // A folder removed under the process, or one it may not search: a
    // relative path has nothing to stand on.
    if (errno != ERANGE) throw errnoError("Current directory", errno);
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace colloquo
