#include "library/errors.h"

#include <cerrno>
#include <cstring>

#include "library/file_handles.h"

namespace colloquo {

PlatformError errnoError(const std::string& subject, int error_number) {
  return PlatformError(subject, std::strerror(error_number));
}

void writeStderrLine(const std::string& text) {
  // Nowhere is left to report a failing standard error; the run goes on.
  writeToStandardError(text + "\n");
}

}  // namespace colloquo
