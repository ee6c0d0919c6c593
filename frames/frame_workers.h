// Still frames rendered on several decoders at once.
#ifndef COLLOQUO_FRAMES_FRAME_WORKERS_H_
#define COLLOQUO_FRAMES_FRAME_WORKERS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "media/media_framework.h"

namespace colloquo {

// The memory all frame decoders of a run may take together: a quarter of
// the machine's physical memory, and never more than 1 GiB.
uint64_t frameMemoryBudget();

// What one decoder of `track` is expected to hold: its reference pictures
// and the pictures its own `threads` decode at once (one per hardware thread
// when 0), from the coded picture size and the codec, plus the rendering of
// one image.
uint64_t frameDecoderBytes(const MediaTrack& track, unsigned threads);

// How many decoders render `frames` frames of `track` at once: at most one
// per hardware thread, per frame, and the cap in COLLOQUO_FRAMES_JOBS (see
// workerCount), and only as many as fit in `budget` (never fewer than one).
size_t frameWorkerCount(const MediaTrack& track, size_t frames, uint64_t budget);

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
