// A quick 64-bit checksum of bytes the tool keeps for itself (the search
// index), so that damaged copies are never used.
#ifndef COLLOQUO_LIBRARY_CHECKSUM_H_
#define COLLOQUO_LIBRARY_CHECKSUM_H_

#include <cstdint>
#include <string_view>

namespace colloquo {

// The checksum of `bytes`, continuing from `seed` (the checksum of what came
// before them, or 0). Not for defence against anyone choosing the bytes:
// it catches what a disk, a cut-short write or a stray edit does, at close
// to the speed of reading the bytes.
uint64_t quickChecksum(std::string_view bytes, uint64_t seed = 0);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_CHECKSUM_H_
