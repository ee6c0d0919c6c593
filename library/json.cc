#include "library/json.h"

#include <string>

#include "library/errors.h"

namespace colloquo {

std::string serializeJSON(const Json& value) {
  // nlohmann never escapes "/" and keeps object keys in byte order; invalid
  // UTF-8 (a path read from the file system, say) becomes U+FFFD instead of
  // aborting the write.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Json parseJSON(const std::string& bytes, const std::string& subject) {
  try {
    return Json::parse(bytes);
  } catch (const Json::exception& error) {
    // A syntax error, or a number too large for a double. Drop the
    // "[json.exception.parse_error.101] " tag; the rest ("parse error at line
    // 1, column 3: ...") is the parser's own description.
    std::string description = error.what();
    if (!description.empty() && description.front() == '[') {
      size_t close = description.find("] ");
      if (close != std::string::npos) description.erase(0, close + 2);
    }
    throw PlatformError(subject, description);
  }
}

}  // namespace colloquo
