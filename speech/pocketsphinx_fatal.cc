// Where a fatal PocketSphinx error lands instead of ending the process: a
// jump back to the guarded call, the decoders it strands, and the library's
// log routed away from the tool's standard error.
#include "speech/pocketsphinx_fatal.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <pocketsphinx.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <sphinxbase/err.h>

namespace colloquo {
namespace {

// Where a fatal decoder error jumps to on this thread (see
// survivingDecoderFatal).
thread_local std::jmp_buf* fatal_landing = nullptr;
bool decoder_log_to_stderr = false;

// PocketSphinx logs to standard error by default; the tool keeps standard
// error for its own lines (COLLOQUO_SPEECH_LOG=1 shows the decoder's log, for
// debugging). The library ends the process on a fatal error (a damaged model
// file); the log callback sees that error first and leaves for the landing
// instead.
void onDecoderLog(void*, err_lvl_t level, const char* format, ...) {
  if (decoder_log_to_stderr) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
  }
  if (level == ERR_FATAL && fatal_landing != nullptr) std::longjmp(*fatal_landing, 1);
}

void routeDecoderLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* debug = std::getenv("COLLOQUO_SPEECH_LOG");
    decoder_log_to_stderr = debug != nullptr && debug[0] == '1';
    err_set_callback(onDecoderLog, nullptr);
    // The configuration dump is written to the log file directly.
    if (!decoder_log_to_stderr) err_set_logfp(nullptr);
  });
}

// Decoders that met a fatal error, kept reachable here.
std::mutex stranded_lock;
std::vector<ps_decoder_t*> stranded;

}  // namespace

bool survivingDecoderFatal(const std::function<void()>& call) {
  routeDecoderLogs();
  // Nothing with a destructor lives in this frame between the landing and
  // the call, so the jump skips nothing.
  std::jmp_buf landing;
  std::jmp_buf* outer = fatal_landing;
  if (setjmp(landing) != 0) {
    fatal_landing = outer;
    return false;
  }
  fatal_landing = &landing;
  call();
  fatal_landing = outer;
  return true;
}

bool survivingDecoderFatalWhileLoading(const std::function<void()>& call) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  const bool survived = survivingDecoderFatal(call);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  return survived;
}

void strandDecoder(ps_decoder_s* decoder) {
  std::lock_guard<std::mutex> keep(stranded_lock);
  stranded.push_back(decoder);
}

}  // namespace colloquo
