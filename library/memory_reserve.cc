// The reserve given back when memory runs out.
#include "library/memory_reserve.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace colloquo {
namespace {

// Enough for a clean-up's paths, vectors and messages many times over.
constexpr size_t kReserveBytes = size_t{8} << 20;

std::atomic<void*> reserve{nullptr};

// Throws rather than letting `new` try again: the reserve is for the way
// out, not for the allocation that found memory exhausted.
void giveBackReserve() {
  std::free(reserve.exchange(nullptr));
  throw std::bad_alloc();
}

}  // namespace

void installMemoryReserve() {
  // Never touched: it counts where allocations fail (the process's data
  // limit, the system's commit limit), and costs no page of memory.
  reserve.store(std::malloc(kReserveBytes));
  std::set_new_handler(giveBackReserve);
}

}  // namespace colloquo
