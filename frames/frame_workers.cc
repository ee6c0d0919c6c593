#include "frames/frame_workers.h"

#include <utility>

#include "media/ordered_work.h"

namespace colloquo {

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
