#include "library/errors.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace colloquo {

PlatformError errnoError(const std::string& subject, int error_number) {
  return PlatformError(subject, std::strerror(error_number));
}

void writeStderrLine(const std::string& text) {
  std::string line = text + "\n";
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard error.
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace colloquo
