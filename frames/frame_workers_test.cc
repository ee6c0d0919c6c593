#include "frames/frame_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/errors.h"
#include "media/media_framework.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::mediaFixture;

// 6 s of a moving picture with a display rotation and short groups of
// pictures, so that workers seek to different keyframes.
MediaTrack rotatedMovieTrack(MediaFramework& media) {
  std::string plain = mediaFixture(
      "frames-workers.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=6", "-pix_fmt",
                             "yuv420p", "-c:v", "libx264", "-g", "12"});
  std::string rotated = mediaFixture(
      "frames-workers-rot90.mp4", {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  return media.open(rotated).videoTracks.at(0);
}

struct Rendered {
  std::vector<size_t> order;
  std::vector<FrameImage> images;
};

Rendered render(MediaFramework& media, const MediaTrack& track, const std::vector<double>& times,
                size_t workers) {
  Rendered out;
  renderFrames(media, media.frameGenerator(track, 1280), track, 1280, times, workers,
               [&](size_t i, FrameImage&& image) {
                 out.order.push_back(i);
                 out.images.push_back(std::move(image));
               });
  return out;
}

TEST(FrameWorkers, SameImagesInRequestOrderForAnyWorkerCount) {
  auto media = newFFmpegMediaFramework();
  MediaTrack track = rotatedMovieTrack(*media);
  // Out of order, repeated and close together: every generator must answer
  // from its own position exactly as one generator answering them in turn.
  const std::vector<double> times = {5.5, 0.3, 2.45, 2.5, 0.3, 4.0, 1.1, 5.9, 3.3};
  Rendered serial = render(*media, track, times, 1);
  ASSERT_EQ(serial.images.size(), times.size());
  for (size_t workers : {2u, 4u}) {
    Rendered parallel = render(*media, track, times, workers);
    ASSERT_EQ(parallel.images.size(), times.size()) << workers;
    for (size_t i = 0; i < times.size(); ++i) {
      EXPECT_EQ(parallel.order[i], i);
      EXPECT_EQ(parallel.images[i].actualSeconds, serial.images[i].actualSeconds) << times[i];
      EXPECT_TRUE(parallel.images[i].png == serial.images[i].png)
          << "PNG differs at " << times[i] << " with " << workers << " workers";
    }
  }
}

// Fails the requests for chosen times, the later one at once and the
// earlier one only after a while, as a slow decode would.
class FailingMedia : public MediaFramework {
 public:
  explicit FailingMedia(MediaFramework& real) : real_(real) {}
  MediaAsset open(const std::string& path) override { return real_.open(path); }
  void exportM4A(const AudioComposition&, const std::string&, const ProgressCallback&) override {}
  void decodeSpeechPCM(const std::string&, const PCMSink&) override {}
  void decodeSpeechRange(const MediaTrack&, const TimeRange&, const PCMSink&) override {}
  std::unique_ptr<FrameGenerator> frameGenerator(const MediaTrack& track, int size) override {
    return std::make_unique<Generator>(real_.frameGenerator(track, size));
  }

 private:
  class Generator : public FrameGenerator {
   public:
    explicit Generator(std::unique_ptr<FrameGenerator> real) : real_(std::move(real)) {}
    FrameImage imageAt(double seconds) override {
      if (seconds == 2.0) {
        real_->imageAt(5.9);  // some work first
        throw PlatformError("media", "first failure");
      }
      if (seconds == 3.0) throw PlatformError("media", "later failure");
      return real_->imageAt(seconds);
    }

   private:
    std::unique_ptr<FrameGenerator> real_;
  };
  MediaFramework& real_;
};

TEST(FrameWorkers, FirstFailureInRequestOrderEndsTheRun) {
  auto real = newFFmpegMediaFramework();
  FailingMedia media(*real);
  MediaTrack track = rotatedMovieTrack(media);
  for (size_t workers : {1u, 4u}) {
    std::vector<size_t> consumed;
    try {
      renderFrames(media, media.frameGenerator(track, 1280), track, 1280,
                   {0.5, 1.0, 2.0, 3.0, 4.0, 5.0}, workers,
                   [&](size_t i, FrameImage&&) { consumed.push_back(i); });
      ADD_FAILURE() << "no failure with " << workers << " workers";
    } catch (const PlatformError& e) {
      EXPECT_EQ(std::string(e.what()), "media: first failure") << workers;
    }
    EXPECT_EQ(consumed, (std::vector<size_t>{0, 1})) << workers;
  }
}

// Decoders for frames are bounded by memory as well as by cores: a picture
// of 8K takes some 50 MB and a decoder keeps dozens, so under 1 GiB an 8K
// stream gets one decoder, a 4K one a few, and a small one one per core.
TEST(FrameWorkers, MemoryBoundsTheNumberOfDecoders) {
  ::unsetenv("COLLOQUO_FRAMES_JOBS");
  const uint64_t budget = 1024ull * 1024 * 1024;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  auto track = [](int width, int height, const char* codec) {
    MediaTrack t;
    t.naturalWidth = width;
    t.naturalHeight = height;
    t.codecTag = static_cast<uint32_t>(codec[0]) << 24 | static_cast<uint32_t>(codec[1]) << 16 |
                 static_cast<uint32_t>(codec[2]) << 8 | static_cast<uint32_t>(codec[3]);
    t.hasFormatDescription = true;
    return t;
  };
  const struct {
    const char* label;
    MediaTrack track;
    size_t frames;
    size_t least, most;
  } kCases[] = {
      {"small", track(160, 90, "avc1"), 16, std::min<size_t>(cores, 16), cores},
      {"1080p", track(1920, 1080, "avc1"), 16, std::min<size_t>(cores, 8), cores},
      {"fewer frames than cores", track(160, 90, "avc1"), 2, std::min<size_t>(cores, 2), 2},
      {"4K", track(3840, 2160, "avc1"), 16, 1, std::min<size_t>(cores, 4)},
      {"4K HEVC", track(3840, 2160, "hvc1"), 16, 1, 2},
      {"8K", track(7680, 4320, "avc1"), 16, 1, 1},
      {"8K rotated", track(4320, 7680, "avc1"), 16, 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const size_t count = frameWorkerCount(c.track, c.frames, budget);
    EXPECT_GE(count, c.least);
    EXPECT_LE(count, c.most);
    // More than one decoder only where they fit together.
    if (count > 1) {
      EXPECT_LE(count * frameDecoderBytes(c.track, 0), budget);
    }
  }
  EXPECT_LE(frameMemoryBudget(), budget);
  EXPECT_GT(frameMemoryBudget(), 0u);

  // COLLOQUO_FRAMES_JOBS caps the count; a value that is no count is ignored.
  ::setenv("COLLOQUO_FRAMES_JOBS", "1", 1);
  EXPECT_EQ(frameWorkerCount(track(160, 90, "avc1"), 16, budget), 1u);
  ::setenv("COLLOQUO_FRAMES_JOBS", "many", 1);
  EXPECT_EQ(frameWorkerCount(track(160, 90, "avc1"), 16, budget), std::min<size_t>(cores, 16));
  ::unsetenv("COLLOQUO_FRAMES_JOBS");
}

}  // namespace
}  // namespace colloquo
