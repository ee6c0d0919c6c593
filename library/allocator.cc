/*
 * Fixes glibc's mmap threshold, which also stops malloc adjusting it by itself.
 */
#include "library/allocator.h"

#include <malloc.h>

namespace colloquo {
namespace {

constexpr int kMapThresholdBytes = 256 * 1024;

}  // namespace

void mapLargeBlocksOnTheirOwn() {
  mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes);
}

}  // namespace colloquo
