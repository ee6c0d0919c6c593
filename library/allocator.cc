#include "library/allocator.h"

#include <malloc.h>

namespace colloquo {
namespace {

constexpr int kMapThresholdBytes = 256 * 1024;
// Each heap holds on to what its threads freed; the workers allocate mostly
// when they start a piece, so two heaps cost no measurable time.
constexpr int kHeaps = 2;

}  // namespace

void mapLargeBlocksOnTheirOwn() {
  mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes);
  mallopt(M_ARENA_MAX, kHeaps);
}

}  // namespace colloquo
