/*
 * Converts generated audio through the FFmpeg media layer and checks the resulting WAV field by
 * field, then has the separate soxi tool measure its length. The second test drives two failures,
 * an output path whose folder is missing and an input that is not media, and expects a
 * PlatformError from both.
 */
#include "whisper/wav_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "media/media_framework.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::mediaFixture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class WhisperWavWriter : public ::testing::Test {
 protected:
  TempDir dir_;
  std::unique_ptr<MediaFramework> media_ = newFFmpegMediaFramework();
};

TEST_F(WhisperWavWriter, KeepsTheDurationOfStereo48k) {
  std::string input = mediaFixture(
      "stereo-48k-2.5s.wav", {"-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=48000:duration=2.5", "-ac", "2",
                              "-c:a", "pcm_s16le"});
  std::string output = dir_ / "out.wav";
  convertToWAV(*media_, input, output);
  std::string bytes = readFile(output);
  ASSERT_GE(bytes.size(), 44u);
  // Builds the value from the highest byte down, so the result does not depend on the host's byte
  // order. The size assertion above keeps every header offset in range.
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  auto le16 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at]) |
                                 (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own tag and size field, 8 bytes together.
  EXPECT_EQ(le32(4), bytes.size() - 8);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(16), 16u);
  EXPECT_EQ(le16(20), 1u) << "integer PCM";
  EXPECT_EQ(le16(22), 1u) << "channels";
  EXPECT_EQ(le32(24), 16000u) << "sample rate";
  // 16000 samples of 2 bytes on one channel make 32000 bytes a second.
  EXPECT_EQ(le32(28), 32000u) << "byte rate";
  EXPECT_EQ(le16(32), 2u) << "block align";
  EXPECT_EQ(le16(34), 16u) << "bits";
  EXPECT_EQ(bytes.substr(36, 4), "data");
  // Holds only if the samples start right after a 44-byte header and run to the end of the file.
  EXPECT_EQ(le32(40), bytes.size() - 44);
  double seconds = (bytes.size() - 44) / 32000.0;
  EXPECT_NEAR(seconds, 2.5, 0.01);
  // The samples carry the tone, not silence.
  int peak = 0;
  // The bound on i + 1 keeps le16 from reading past an odd last byte.
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    int16_t sample = static_cast<int16_t>(le16(i));
    peak = std::max(peak, std::abs(static_cast<int>(sample)));
  }
  EXPECT_GT(peak, 1000);
  // Another reader agrees.
  testing::ProcessResult soxi = testing::runProcess({"soxi", "-D", output});
  EXPECT_EQ(soxi.status, 0);
  EXPECT_NEAR(std::stod(soxi.out), 2.5, 0.01);
}

TEST_F(WhisperWavWriter, PassesErrorsOn) {
  std::string missing_folder = dir_ / "missing/out.wav";
  try {
    convertToWAV(*media_, testing::sineM4A(2.0), missing_folder);
    // Without this line the test would pass when nothing is thrown.
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const PlatformError& e) {
    EXPECT_EQ(std::string(e.what()), missing_folder + ": No such file or directory");
  }
  std::string not_media = dir_ / "notes.txt";
  writeFile(not_media, "just text");
  EXPECT_THROW(convertToWAV(*media_, not_media, dir_ / "out.wav"), PlatformError);
}

}  // namespace
}  // namespace colloquo
