#include "media/ffmpeg_internal.h"
#include "library/errors.h"
namespace colloquo::ffmpeg {
void encodeM4A(const AudioComposition&, const std::string&, const ProgressCallback&) { throw CLIError("not built yet"); }
}
