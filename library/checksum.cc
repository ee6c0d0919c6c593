#include "library/checksum.h"

#include <cstring>

namespace colloquo {

// Sums of 8-byte words and sums of those sums (which see where a word is)
// in four lanes that a processor adds side by side, mixed at the end.
uint64_t quickChecksum(std::string_view bytes, uint64_t seed) {
  // Named lanes rather than arrays, so that they stay in registers.
  uint64_t sum0 = 0, sum1 = 0, sum2 = 0, sum3 = 0;
  uint64_t at0 = 0, at1 = 0, at2 = 0, at3 = 0;
  const char* data = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  auto word = [data](size_t offset) {
    uint64_t value;
    std::memcpy(&value, data + offset, 8);
    return value;
  };
  for (; i + 32 <= n; i += 32) {
    sum0 += word(i);
    sum1 += word(i + 8);
    sum2 += word(i + 16);
    sum3 += word(i + 24);
    at0 += sum0;
    at1 += sum1;
    at2 += sum2;
    at3 += sum3;
  }
  uint64_t hash = (0xcbf29ce484222325ULL ^ n) + seed * 0x9e3779b97f4a7c15ULL;
  auto mix = [&hash](uint64_t value) {
    hash = (hash ^ value) * 0x100000001b3ULL;
    hash ^= hash >> 29;
  };
  if (i > 0) {
    for (uint64_t lane : {sum0, sum1, sum2, sum3, at0, at1, at2, at3}) mix(lane);
  }
  for (; i + 8 <= n; i += 8) mix(word(i));
  if (i < n) {
    uint64_t tail = 0;
    std::memcpy(&tail, data + i, n - i);
    mix(tail);
  }
  return hash;
}

}  // namespace colloquo
