#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "media/media_framework.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::mediaFixture;

struct Decoded {
  std::vector<int16_t> samples;
  size_t chunks = 0;
  size_t largestChunk = 0;
};

Decoded decodeAll(const std::string& path) {
  auto media = newFFmpegMediaFramework();
  Decoded decoded;
  media->decodeSpeechPCM(path, [&](const int16_t* samples, size_t count) {
    decoded.samples.insert(decoded.samples.end(), samples, samples + count);
    ++decoded.chunks;
    decoded.largestChunk = std::max(decoded.largestChunk, count);
    return true;
  });
  return decoded;
}

// Upward zero crossings per second of 16 kHz samples: the tone's frequency.
double toneFrequency(const std::vector<int16_t>& samples) {
  size_t crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
  }
  return crossings / (samples.size() / 16000.0);
}

TEST(SpeechPCM, ResamplesToSixteenKilohertzMonoKeepingDurationAndPitch) {
  struct Case {
    std::string label;
    std::string fixture;
    double seconds;
  };
  const std::vector<Case> cases = {
      {"stereo 48 kHz WAV",
       mediaFixture("speech-pcm-stereo48k.wav",
                    {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
                     "-ac", "2", "-c:a", "pcm_s16le"}),
       2.0},
      {"stereo 48 kHz AAC in M4A",
       mediaFixture("speech-pcm-stereo48k.m4a",
                    {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1.5",
                     "-ac", "2", "-c:a", "aac"}),
       1.5},
      {"mono 8 kHz WAV (upsampled)",
       mediaFixture("speech-pcm-mono8k.wav",
                    {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1",
                     "-c:a", "pcm_s16le"}),
       1.0},
      {"5.1 44.1 kHz float in MKV",
       mediaFixture("speech-pcm-surround.mkv",
                    {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1",
                     "-af", "pan=5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0", "-c:a",
                     "pcm_f32le"}),
       1.0},
  };
  for (const Case& c : cases) {
    Decoded decoded = decodeAll(c.fixture);
    double seconds = decoded.samples.size() / 16000.0;
    EXPECT_NEAR(seconds, c.seconds, 0.005) << c.label;
    EXPECT_LE(decoded.largestChunk, 8192u) << c.label;
    EXPECT_GT(decoded.chunks, 0u) << c.label;
    EXPECT_NEAR(toneFrequency(decoded.samples), 440.0, 5.0) << c.label;
  }
}

TEST(SpeechPCM, LongInputArrivesInBoundedChunks) {
  std::string fixture = mediaFixture(
      "speech-pcm-long.wav",
      {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "20", "-c:a", "pcm_s16le"});
  Decoded decoded = decodeAll(fixture);
  EXPECT_NEAR(decoded.samples.size() / 16000.0, 20.0, 0.005);
  EXPECT_LE(decoded.largestChunk, 8192u);
  EXPECT_GT(decoded.chunks, 40u);
}

TEST(SpeechPCM, StopsAsSoonAsTheSinkDeclines) {
  std::string fixture = mediaFixture(
      "speech-pcm-long.wav",
      {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "20", "-c:a", "pcm_s16le"});
  auto media = newFFmpegMediaFramework();
  size_t calls = 0;
  media->decodeSpeechPCM(fixture, [&](const int16_t*, size_t) {
    ++calls;
    return calls < 3;
  });
  EXPECT_EQ(calls, 3u);
}

TEST(SpeechPCM, FailuresNameThePathAndTheCause) {
  testing::TempDir dir;
  std::string text_file = dir / "notes.m4a";
  testing::writeFile(text_file, "this is not a media file at all\n");
  std::string video_only = mediaFixture(
      "speech-pcm-video-only.mp4",
      {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=5:duration=1", "-c:v", "mpeg4"});
  struct Case {
    std::string label;
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing file", dir / "missing.m4a", dir / "missing.m4a" + ": No such file or directory"},
      {"not media", text_file, text_file + ": Invalid data found when processing input"},
      {"no audio stream", video_only, video_only + ": no audio track to decode"},
  };
  auto media = newFFmpegMediaFramework();
  for (const Case& c : cases) {
    try {
      media->decodeSpeechPCM(c.path, [](const int16_t*, size_t) { return true; });
      ADD_FAILURE() << c.label << ": no error";
    } catch (const PlatformError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.label;
    }
  }
}

}  // namespace
}  // namespace colloquo
