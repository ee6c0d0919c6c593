#include "media/ffmpeg_internal.h"
#include "library/errors.h"
namespace colloquo::ffmpeg {
MediaAsset openAsset(const std::string&) { throw CLIError("not built yet"); }
}
