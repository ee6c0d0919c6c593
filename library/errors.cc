#include "library/errors.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "library/file_handles.h"

namespace colloquo {

PlatformError errnoError(const std::string& subject, int error_number) {
  return PlatformError(subject, std::strerror(error_number));
}

void writeStderrLine(const std::string& text) {
  writeAll(STDERR_FILENO, text + "\n");  // nowhere left to report a failing standard error
}

}  // namespace colloquo
