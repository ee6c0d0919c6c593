// Still frames rendered on several decoders at once.
#ifndef COLLOQUO_FRAMES_FRAME_WORKERS_H_
#define COLLOQUO_FRAMES_FRAME_WORKERS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "media/media_framework.h"

namespace colloquo {

// The frames of `track` at media times `seconds`, rendered by up to `workers`
// generators at once (`first`, then more made by `media` as needed, one per
// worker, each seeking on its own) and handed to `consume` in request order
// on the calling thread. A generator's image depends only on the time asked
// for, so the images are the same for any number of workers. The first
// failure in request order ends the run after the images before it were
// consumed; no image after it is.
void renderFrames(MediaFramework& media, std::unique_ptr<FrameGenerator> first,
                  const MediaTrack& track, int max_size, const std::vector<double>& seconds,
                  size_t workers, const std::function<void(size_t, FrameImage&&)>& consume);

}  // namespace colloquo

#endif  // COLLOQUO_FRAMES_FRAME_WORKERS_H_
