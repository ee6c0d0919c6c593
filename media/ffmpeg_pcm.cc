#include "media/ffmpeg_internal.h"
#include "library/errors.h"
namespace colloquo::ffmpeg {
void decodeSpeechPCM(const std::string&, const PCMSink&) { throw CLIError("not built yet"); }
}
