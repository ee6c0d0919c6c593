// Fresh random UUIDs: the unique part of the names of temporaries, work
// folders and the files in them.
#ifndef COLLOQUO_LIBRARY_UUID_H_
#define COLLOQUO_LIBRARY_UUID_H_

#include <string>

namespace colloquo {

// A fresh random UUID in canonical upper-case text form (36 characters).
std::string newUUIDString();

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_UUID_H_
