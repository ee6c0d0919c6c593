#include "library/json.h"

#include <optional>
#include <string>

#include "library/errors.h"

namespace colloquo {
namespace {

// Far deeper than any index, package description or Whisper output; shallow
// enough that no reader of the document (the parser, the value's copies and
// its printer) can exhaust the stack.
constexpr int kMaxNestingDepth = 1000;

// The line and column (both from 1, columns in bytes) of the first bracket
// that opens a level deeper than kMaxNestingDepth, or nothing.
struct Position {
  size_t line = 1;
  size_t column = 0;
};
std::optional<Position> tooDeep(const std::string& bytes) {
  Position at;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : bytes) {
    if (c == '\n') {
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNestingDepth) return at;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string serializeJSON(const Json& value) {
  // nlohmann never escapes "/" and keeps object keys in byte order; invalid
  // UTF-8 (a path read from the file system, say) becomes U+FFFD instead of
  // aborting the write.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Json parseJSON(const std::string& bytes, const std::string& subject) {
  if (std::optional<Position> at = tooDeep(bytes)) {
    throw PlatformError(subject, "parse error at line " + std::to_string(at->line) + ", column " +
                                     std::to_string(at->column) + ": nesting deeper than " +
                                     std::to_string(kMaxNestingDepth) + " levels");
  }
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
