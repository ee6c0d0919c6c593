/*
 * Generates random UUID text with libuuid; the buffer leaves room for the closing NUL.
 */
#include "library/uuid.h"

#include <uuid/uuid.h>

#include <string>

namespace colloquo {

std::string newUUIDString() {
  uuid_t value;
  uuid_generate_random(value);
  char text[37];
  uuid_unparse_upper(value, text);
  return std::string(text);
}

}  // namespace colloquo
