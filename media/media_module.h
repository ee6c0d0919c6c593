// The media framework as a loadable module: what the module offers and the
// program looks up. FFmpeg and the hundred-odd libraries it brings are then
// loaded only by a run that needs media, not by every start of the program.
#ifndef COLLOQUO_MEDIA_MEDIA_MODULE_H_
#define COLLOQUO_MEDIA_MEDIA_MODULE_H_

#include <memory>

#include "media/media_framework.h"

namespace colloquo {

// The module's file name, beside the program in the build tree and in the
// install's library folder.
inline constexpr char kMediaModuleFileName[] = "colloquo-media.so";

// The one symbol the module exports of its own. The module's code calls the
// program's own library code (the program exports its symbols), so it must
// come from the same build: `version` is that build's version text, and a
// module whose text differs is refused rather than trusted.
struct MediaModuleEntry {
  const char* version;
  std::unique_ptr<MediaFramework> (*make)();
};
inline constexpr char kMediaModuleEntrySymbol[] = "colloquo_media_module";

}  // namespace colloquo

#endif  // COLLOQUO_MEDIA_MEDIA_MODULE_H_
