#include "media/ffmpeg_internal.h"
#include "library/errors.h"
namespace colloquo::ffmpeg {
std::unique_ptr<FrameGenerator> newFrameGenerator(const MediaTrack&, int) { throw CLIError("not built yet"); }
}
