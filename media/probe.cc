#include "media/probe.h"
#include "library/errors.h"
namespace colloquo {
MediaFacts loadMedia(MediaFramework&, const std::string&) { throw CLIError("not built yet"); }
AudioSourceSet loadAudioSources(MediaFramework&, const std::string&) { throw CLIError("not built yet"); }
bool hasSystemAndMic(const std::vector<AudioSource>&) { throw CLIError("not built yet"); }
}
