// The entry of the loadable media module: the FFmpeg media framework.
#include "colloquo_version.h"  // COLLOQUO_VERSION, made at build time
#include "media/media_module.h"

extern "C" {
// Looked up by name (kMediaModuleEntrySymbol); the only symbol the program
// asks the module for.
__attribute__((visibility("default"))) extern const colloquo::MediaModuleEntry
    colloquo_media_module;
const colloquo::MediaModuleEntry colloquo_media_module = {COLLOQUO_VERSION,
                                                          &colloquo::newFFmpegMediaFramework};
}
