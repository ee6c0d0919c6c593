#ifndef COLLOQUO_LIBRARY_UTF8_H_
#define COLLOQUO_LIBRARY_UTF8_H_

#include <string>

namespace colloquo {

bool isValidUTF8(const std::string& bytes);

// Invalid sequences become U+FFFD, one per offending byte.
std::string repairUTF8(const std::string& bytes);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_UTF8_H_
