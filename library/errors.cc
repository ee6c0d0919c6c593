#include "library/errors.h"

#include <cerrno>
#include <cstring>

#include "library/file_handles.h"
#include "library/utf8.h"

namespace colloquo {

PlatformError errnoError(const std::string& subject, int error_number) {
  return PlatformError(subject, std::strerror(error_number));
}

void writeStderrLine(const std::string& text) {
  // Warnings and errors quote paths, index entries and engine messages: one
  // line each, and nothing in them drives the terminal. Nowhere is left to
  // report a failing standard error; the run goes on.
  writeToStandardError(escapeControlCharacters(text) + "\n");
}

}  // namespace colloquo
