// How many worker threads a piece of parallel work uses.
#ifndef COLLOQUO_LIBRARY_WORKER_COUNT_H_
#define COLLOQUO_LIBRARY_WORKER_COUNT_H_

#include <cstddef>

namespace colloquo {

// The smallest of: the machine's hardware threads, `pieces` (the number of
// independent pieces of work) and the cap in the environment variable
// `variable` (none when null) when it is set to a positive whole number;
// never below 1. A value that is not a positive whole number is ignored with
// one warning line.
size_t workerCount(const char* variable, size_t pieces);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_WORKER_COUNT_H_
