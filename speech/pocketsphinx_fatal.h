// PocketSphinx ends the process on a fatal error. The on-device recognizer
// makes every library call through this guard instead, so such an error
// fails the one request rather than the whole program.
#ifndef COLLOQUO_SPEECH_POCKETSPHINX_FATAL_H_
#define COLLOQUO_SPEECH_POCKETSPHINX_FATAL_H_

#include <functional>

namespace colloquo {

// Runs `call`, which must hold no object with a destructor between itself
// and the library (a fatal error leaves it by a jump). False when the library
// met a fatal error on this thread; the process goes on.
bool survivingDecoderFatal(const std::function<void()>& call);

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_POCKETSPHINX_FATAL_H_
