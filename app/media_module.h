// The media framework the program uses: the FFmpeg module (media/media_module.h),
// opened the first time a command asks for media, found by an absolute path
// worked out from where the program itself is.
#ifndef COLLOQUO_APP_MEDIA_MODULE_H_
#define COLLOQUO_APP_MEDIA_MODULE_H_

#include <memory>
#include <string>
#include <vector>

#include "media/media_framework.h"

namespace colloquo {

// The places the module may be for the program at `program` (an absolute
// path, the program's own file), in the order they are tried: beside it (the
// build tree), then the library folder of the install layout the program was
// configured for (<prefix>/lib/colloquo-cli/ beside <prefix>/bin/). Never the
// current directory or the loader's search path: whoever can write there
// must not choose the code this program runs.
std::vector<std::string> mediaModulePaths(const std::string& program);

// The path of the program's own file (/proc/self/exe). PlatformError when
// the system does not tell.
std::string programPath();

// A framework whose every operation first opens the module at the first of
// mediaModulePaths(programPath()) that exists (once, whichever thread asks
// first) and then forwards to the framework the module makes; nothing is
// opened before that. Fails with BackendError: "The media module is missing:
// <path> and <path> do not exist. Build or install colloquo-cli again.";
// "The media module cannot be loaded: <path>: <the loader's reason>"; "The
// media module <path> belongs to another build of colloquo-cli. Build or
// install colloquo-cli again.". A failed open is tried again by the next
// operation.
std::unique_ptr<MediaFramework> newLazyMediaFramework();

}  // namespace colloquo

#endif  // COLLOQUO_APP_MEDIA_MODULE_H_
