#include "library/checksum.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace colloquo {
namespace {

// What damage does to kept bytes: a flipped bit anywhere (in the summed
// words and in the tail), words that trade places, bytes cut off or added.
TEST(LibraryChecksum, SeesDamageOfEveryKind) {
  std::string bytes;
  for (int i = 0; i < 103; ++i) bytes += static_cast<char>('a' + i % 26);
  const uint64_t sum = quickChecksum(bytes);
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
      EXPECT_NE(quickChecksum(damaged), sum) << at << " " << bit;
    }
  }
  std::string swapped = bytes;
  swapped.replace(0, 8, bytes.substr(8, 8));
  swapped.replace(8, 8, bytes.substr(0, 8));
  EXPECT_NE(quickChecksum(swapped), sum);
  EXPECT_NE(quickChecksum(bytes.substr(0, 102)), sum);
  EXPECT_NE(quickChecksum(bytes + std::string(1, '\0')), sum);
  EXPECT_NE(quickChecksum(std::string(64, '\0')), quickChecksum(std::string(65, '\0')));
}

// A checksum continued from another's sees which bytes came first.
TEST(LibraryChecksum, ContinuesFromASeed) {
  EXPECT_EQ(quickChecksum("segment", 7), quickChecksum("segment", 7));
  EXPECT_NE(quickChecksum("segment", 7), quickChecksum("segment", 8));
  EXPECT_NE(quickChecksum("b", quickChecksum("a")), quickChecksum("a", quickChecksum("b")));
  std::set<uint64_t> sums;
  for (int n = 0; n < 40; ++n) sums.insert(quickChecksum(std::string(n, 'x')));
  EXPECT_EQ(sums.size(), 40u);
}

}  // namespace
}  // namespace colloquo
