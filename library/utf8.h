// UTF-8 text: checking it, repairing it, and its Unicode lower case.
#ifndef COLLOQUO_LIBRARY_UTF8_H_
#define COLLOQUO_LIBRARY_UTF8_H_

#include <string>

namespace colloquo {

bool isValidUTF8(const std::string& bytes);

// Invalid sequences become U+FFFD, one per offending byte.
std::string repairUTF8(const std::string& bytes);

// Unicode lower case (root locale), as the platform's "lowercased" gives it.
// Invalid UTF-8 comes back with U+FFFD in place of the bad bytes.
std::string lowercased(const std::string& text);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_UTF8_H_
