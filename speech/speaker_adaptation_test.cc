#include "speech/speaker_adaptation.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kStockAcoustic = "/usr/share/pocketsphinx/model/en-us/en-us";

TEST(SpeechAdaptationMethod, FollowsTheAmountOfRecognizedSpeech) {
  const struct {
    double seconds;
    AdaptationMethod method;
  } cases[] = {
      {0, AdaptationMethod::kNone},
      {kMllrFromSpeechSeconds - 0.01, AdaptationMethod::kNone},
      {kMllrFromSpeechSeconds, AdaptationMethod::kMllr},
      {kMapFromSpeechSeconds - 0.01, AdaptationMethod::kMllr},
      {kMapFromSpeechSeconds, AdaptationMethod::kMap},
      {3600, AdaptationMethod::kMap},
      {NAN, AdaptationMethod::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(adaptationMethodFor(c.seconds), c.method) << c.seconds;
}

// Reads a float mixture-weights file back: [senone][stream][density].
std::vector<float> readMixtureWeights(const std::string& path, int32_t dims[3]) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line) && line != "endhdr") {
  }
  uint32_t magic = 0;
  in.read(reinterpret_cast<char*>(&magic), 4);
  EXPECT_EQ(magic, 0x11223344u);
  int32_t total = 0;
  in.read(reinterpret_cast<char*>(dims), 12);
  in.read(reinterpret_cast<char*>(&total), 4);
  std::vector<float> values(static_cast<size_t>(total));
  in.read(reinterpret_cast<char*>(values.data()), 4 * static_cast<std::streamsize>(total));
  EXPECT_TRUE(in.good());
  return values;
}

// The float weights re-quantized give back the decoder's own 8-bit values,
// and every senone's weights in every stream sum to one.
TEST(SpeechAdaptationWeights, SendumpBecomesTheMixtureWeightsItQuantized) {
  TempDir dir;
  const std::string sendump = std::string(kStockAcoustic) + "/sendump";
  writeMixtureWeightsFromSendump(sendump, dir / "mixture_weights");
  int32_t dims[3] = {0, 0, 0};
  const std::vector<float> weights = readMixtureWeights(dir / "mixture_weights", dims);
  ASSERT_EQ(dims[0], 5126);  // senones
  ASSERT_EQ(dims[1], 3);     // streams
  ASSERT_EQ(dims[2], 128);   // densities
  ASSERT_EQ(weights.size(), 5126u * 3 * 128);
  for (int s = 0; s < dims[0]; s += 97) {
    for (int f = 0; f < dims[1]; ++f) {
      double sum = 0;
      for (int d = 0; d < dims[2]; ++d) sum += weights[(static_cast<size_t>(s) * 3 + f) * 128 + d];
      EXPECT_NEAR(sum, 1.0, 1e-4) << "senone " << s << " stream " << f;
    }
  }
  // The sendump's data: 8-bit values, [stream][density][senone], at its end.
  std::ifstream in(sendump, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const size_t start = bytes.size() - 5126u * 3 * 128;
  const double step = std::log(1.0001) * 1024;
  for (const auto& [s, f] : {std::pair{0, 0}, {17, 1}, {4000, 2}, {5125, 0}}) {
    // Each weight keeps its place relative to the others of its row: its
    // quantized value plus one shared shift (the renormalisation), give or
    // take the one step the quantizer truncated.
    double lowest = 1e9, highest = -1e9;
    for (int d = 0; d < 128; ++d) {
      const int q = static_cast<unsigned char>(
          bytes[start + (static_cast<size_t>(f) * 128 + d) * 5126 + s]);
      if (q == 255) continue;  // clipped by the quantizer
      const float w = weights[(static_cast<size_t>(s) * 3 + f) * 128 + d];
      lowest = std::min(lowest, -std::log(w) / step - q);
      highest = std::max(highest, -std::log(w) / step - q);
    }
    EXPECT_LT(highest - lowest, 1e-3) << "senone " << s << " stream " << f;
    EXPECT_LT(std::abs(lowest), 2.0) << "senone " << s << " stream " << f;
  }

  writeFile(dir / "short", bytes.substr(0, bytes.size() / 2));
  EXPECT_THROW(writeMixtureWeightsFromSendump(dir / "short", dir / "out"), PlatformError);
  writeFile(dir / "text", "not a sendump at all, just some text of some length\n");
  EXPECT_THROW(writeMixtureWeightsFromSendump(dir / "text", dir / "out"), PlatformError);
}

}  // namespace
}  // namespace colloquo
