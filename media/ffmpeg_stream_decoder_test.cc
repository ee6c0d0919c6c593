// The export, the still frames and the speech samples read media through one
// stream decoder, so damaged files give the same outcome to all three.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "library/errors.h"
#include "media/ffmpeg_common.h"
#include "media/ffmpeg_internal.h"
#include "media/media_framework.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::mediaFixture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// 4 s of video (10 fps, a keyframe every second) and a 440 Hz tone, with
// the index first so that damage to the media data leaves it readable.
std::string movie() {
  return mediaFixture("damage-source.mp4",
                      {"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=4", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=44100:duration=4", "-pix_fmt", "yuv420p",
                       "-c:v", "libx264", "-g", "10", "-c:a", "aac", "-movflags", "+faststart"});
}

struct Outcome {
  std::string exportError;
  double exportSeconds = 0;
  std::string pcmError;
  size_t pcmSamples = 0;
  std::string earlyFrameError;
  std::string lateFrameError;
};

std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

Outcome readAllWays(MediaFramework& media, const std::string& path, const std::string& out) {
  Outcome outcome;
  MediaAsset asset = media.open(path);
  EXPECT_EQ(asset.audioTracks.size(), 1u);
  EXPECT_EQ(asset.videoTracks.size(), 1u);
  outcome.exportError = errorOf([&] {
    AudioComposition composition;
    composition.durationSeconds = 4.0;
    AudioPlacement placement;
    placement.track = asset.audioTracks[0];
    placement.duration = 4.0;
    composition.placements.push_back(placement);
    media.exportM4A(composition, out, nullptr);
    outcome.exportSeconds = media.open(out).durationSeconds;
  });
  outcome.pcmError = errorOf([&] {
    media.decodeSpeechPCM(path, [&](const int16_t*, size_t count) {
      outcome.pcmSamples += count;
      return true;
    });
  });
  auto generator = media.frameGenerator(asset.videoTracks[0], 1280);
  outcome.earlyFrameError = errorOf([&] { generator->imageAt(0.5); });
  outcome.lateFrameError = errorOf([&] { generator->imageAt(3.5); });
  return outcome;
}

TEST(StreamDecoder, DamagedFilesGiveTheSameOutcomeToEveryReader) {
  TempDir dir;
  const std::string whole = readFile(movie());
  auto media = newFFmpegMediaFramework();

  // Garbage over a stretch in the middle of the media data: the damaged
  // packets are skipped, silence takes their place, and everything after
  // them decodes.
  std::string garbled = whole;
  for (size_t i = garbled.size() / 2; i < garbled.size() / 2 + 3000; ++i) garbled[i] = '\xff';
  writeFile(dir / "garbled.mp4", garbled);
  Outcome middle = readAllWays(*media, dir / "garbled.mp4", dir / "garbled.m4a");
  EXPECT_EQ(middle.exportError, "");
  EXPECT_NEAR(middle.exportSeconds, 4.0, 0.05);
  EXPECT_EQ(middle.pcmError, "");
  EXPECT_GT(middle.pcmSamples, 3u * 16000u);
  EXPECT_EQ(middle.earlyFrameError, "");
  EXPECT_EQ(middle.lateFrameError, "");

  // Cut in half: the stream ends in damage. The export keeps its length
  // with silence, the speech samples end where the data does, and a frame
  // beyond the cut is an error naming the file and the damage.
  const std::string cut_path = dir / "cut.mp4";
  writeFile(cut_path, whole.substr(0, whole.size() / 2));
  Outcome cut = readAllWays(*media, cut_path, dir / "cut.m4a");
  EXPECT_EQ(cut.exportError, "");
  EXPECT_NEAR(cut.exportSeconds, 4.0, 0.05);
  EXPECT_EQ(cut.pcmError, "");
  EXPECT_GT(cut.pcmSamples, 16000u / 2);
  EXPECT_LT(cut.pcmSamples, 3u * 16000u);
  EXPECT_EQ(cut.earlyFrameError, "");
  EXPECT_EQ(cut.lateFrameError, cut_path + ": Invalid data found when processing input");
}

}  // namespace
}  // namespace colloquo
