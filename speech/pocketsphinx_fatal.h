// PocketSphinx ends the process on a fatal error. The on-device recognizer
// makes every library call through this guard instead, so such an error
// fails the one request rather than the whole program.
#ifndef COLLOQUO_SPEECH_POCKETSPHINX_FATAL_H_
#define COLLOQUO_SPEECH_POCKETSPHINX_FATAL_H_

#include <functional>

struct ps_decoder_s;

namespace colloquo {

// Runs `call`, which must hold no object with a destructor between itself
// and the library (a fatal error leaves it by a jump). False when the library
// met a fatal error on this thread; whatever it had allocated is then lost,
// and the process goes on. The first call also routes the library's log (to
// standard error only with COLLOQUO_SPEECH_LOG=1).
bool survivingDecoderFatal(const std::function<void()>& call);

// The same for the calls that build a decoder: what a fatal error leaves
// half-built there is unreachable and lost on purpose, so leak checkers are
// not told of it.
bool survivingDecoderFatalWhileLoading(const std::function<void()>& call);

// Keeps a decoder that met a fatal error reachable for the rest of the run,
// never used or freed again: freeing it could touch what the library left
// half-changed. Safe from any thread.
void strandDecoder(ps_decoder_s* decoder);

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_POCKETSPHINX_FATAL_H_
