#include "frames/frame_workers.h"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "library/ordered_work.h"
#include "library/worker_count.h"

namespace colloquo {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kMaxBudget = 1024 * kMiB;

constexpr uint32_t fourcc(const char (&code)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

struct CodecCost {
  unsigned references;     // pictures kept for reference, at most
  unsigned halfBytes;      // bytes a pixel of a picture takes, times two
};

// H.264 keeps up to 16 reference pictures of 8-bit 4:2:0 (1.5 bytes a
// pixel); HEVC as many, often of 10 bits (3 bytes a pixel as decoded); AV1
// and VP9 8 of those; other codecs (MPEG-4 Part 2, ProRes, Motion JPEG) a
// few, of up to 10-bit 4:2:2.
CodecCost costOf(uint32_t codec) {
  switch (codec) {
    case fourcc("avc1"):
    case fourcc("avc3"):
    case fourcc("H264"):
    case fourcc("h264"):
      return {16, 3};
    case fourcc("hvc1"):
    case fourcc("hev1"):
    case fourcc("HEVC"):
    case fourcc("hevc"):
      return {16, 6};
    case fourcc("av01"):
    case fourcc("vp09"):
      return {8, 6};
    default:
      return {4, 8};
  }
}

}  // namespace

uint64_t frameMemoryBudget() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return kMaxBudget;
  return std::min(kMaxBudget, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 4);
}

uint64_t frameDecoderBytes(const MediaTrack& track, unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // A picture as decoded, padded by the decoder.
  const CodecCost cost = costOf(track.codecTag);
  const uint64_t width = static_cast<uint64_t>(std::max(16, track.naturalWidth)) + 64;
  const uint64_t height = static_cast<uint64_t>(std::max(16, track.naturalHeight)) + 64;
  const uint64_t picture = width * height * cost.halfBytes / 2;
  // The reference pictures, one picture in flight per decoder thread and
  // two more (the one shown and the one ahead), and the image rendered (at
  // most 1280 by 1280, RGBA, and its PNG) plus what the decoder holds
  // whatever the size.
  const uint64_t pictures = cost.references + threads + 2;
  return picture * pictures + 1280 * 1280 * 4 * 2 + 8 * kMiB;
}

size_t frameWorkerCount(const MediaTrack& track, size_t frames, uint64_t budget) {
  const size_t cores = workerCount("COLLOQUO_FRAMES_JOBS", frames);
  const uint64_t each = std::max<uint64_t>(1, frameDecoderBytes(track, 0));
  const uint64_t fit = std::max<uint64_t>(1, budget / each);
  return static_cast<size_t>(std::min<uint64_t>(cores, fit));
}

void renderFrames(MediaFramework& media, std::unique_ptr<FrameGenerator> first,
                  const MediaTrack& track, int max_size, const std::vector<double>& seconds,
                  size_t workers, const std::function<void(size_t, FrameImage&&)>& consume) {
  std::vector<std::unique_ptr<FrameGenerator>> generators(std::max<size_t>(1, workers));
  generators[0] = std::move(first);
  runInOrder<FrameImage>(
      seconds.size(), generators.size(),
      [&](size_t index, size_t worker) {
        // Each worker's generator is made and used by that worker alone.
        std::unique_ptr<FrameGenerator>& generator = generators[worker];
        if (!generator) generator = media.frameGenerator(track, max_size);
        return generator->imageAt(seconds[index]);
      },
      consume);
}

}  // namespace colloquo
