// The process's current directory, as the operating system tells it; a run
// reads it through its Locations (locations.h).
#ifndef COLLOQUO_LIBRARY_CURRENT_DIRECTORY_H_
#define COLLOQUO_LIBRARY_CURRENT_DIRECTORY_H_

#include <string>

namespace colloquo {

// The process's current directory, however long. PlatformError when it
// cannot be had (removed, or not searchable).
std::string processCurrentDirectory();

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_CURRENT_DIRECTORY_H_
