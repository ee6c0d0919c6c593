// Every JSON read and write of the tool goes through these helpers, so that the
// layout (pretty, sorted keys, "/" unescaped) and the error texts are uniform.
#ifndef COLLOQUO_LIBRARY_JSON_H_
#define COLLOQUO_LIBRARY_JSON_H_

#include <string>

#include <nlohmann/json.hpp>

namespace colloquo {

// Objects keep their keys sorted by byte order; integers stay integers and
// reals stay reals through a read and a write.
using Json = nlohmann::json;

// Pretty-printed text with sorted keys and unescaped slashes, no trailing line
// feed. Invalid UTF-8 inside strings is replaced by U+FFFD; never throws for that.
std::string serializeJSON(const Json& value);

// Parses `bytes` as one JSON document. Fails with PlatformError(subject,
// parser's description) when the text is not valid JSON.
Json parseJSON(const std::string& bytes, const std::string& subject);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_JSON_H_
