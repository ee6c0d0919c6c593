/*
 * Derives a thread count from hardware, work size and an optional environment cap, which can lower
 * the count but not raise it.
 */
#include "library/worker_count.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "library/errors.h"

namespace colloquo {

size_t workerCount(const char* variable, size_t pieces) {
  size_t count = std::max(1u, std::thread::hardware_concurrency());
  count = std::min(count, std::max<size_t>(1, pieces));
  const char* value = variable != nullptr ? std::getenv(variable) : nullptr;
  if (value == nullptr || value[0] == '\0') return count;
  errno = 0;
  char* end = nullptr;
  unsigned long long cap = std::strtoull(value, &end, 10);
  // strtoull skips leading spaces and accepts a sign, so "-2" would wrap round to a huge cap;
  // requiring digits throughout rejects both.
  const bool digits_only = std::all_of(value, static_cast<const char*>(end),
                                       [](char c) { return c >= '0' && c <= '9'; });
  if (errno != 0 || *end != '\0' || !digits_only || cap == 0) {
    writeStderrLine(std::string("Ignoring ") + variable + "=" + value +
                    ": not a positive whole number.");
    return count;
  }
  return std::min<unsigned long long>(count, cap);
}

}  // namespace colloquo
