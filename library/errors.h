// The error kinds that travel to the top of every command, and the one
// standard-error writer for warnings.
#ifndef COLLOQUO_LIBRARY_ERRORS_H_
#define COLLOQUO_LIBRARY_ERRORS_H_

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace colloquo {

// A failure worded by the tool itself. Its description is the message verbatim.
class CLIError : public std::runtime_error {
 public:
  explicit CLIError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

// A failure met in the operating system or a vendor library. The description
// pairs the subject (usually a path) with the cause: "<subject>: <cause>".
// Backends translate their error codes into this type where they meet them.
class PlatformError : public std::runtime_error {
 public:
  explicit PlatformError(const std::string& description)
      : std::runtime_error(description) {}
  PlatformError(const std::string& subject, const std::string& cause)
      : std::runtime_error(subject + ": " + cause) {}
};

// A back end that cannot be used at all: its module or shared library is
// missing or does not load (the media framework, espeak-ng). Not one file's
// failure but every file's, so it is no std::runtime_error: code that goes
// on past one unreadable file (a listing's row, a container's date) does not
// go on past this, and the run ends with its one line. The description is
// the message verbatim.
class BackendError : public std::exception {
 public:
  explicit BackendError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A PlatformError for an errno value, e.g. "/x/y: No such file or directory".
PlatformError errnoError(const std::string& subject, int error_number);

// Appends one line feed to `text` and writes it to standard error in a single
// unbuffered write. Used for warnings and for the final error line. Control
// characters in `text` are escaped (escapeControlCharacters), so the line
// stays one line.
void writeStderrLine(const std::string& text);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_ERRORS_H_
