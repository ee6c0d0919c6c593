// Running a local Whisper engine on one audio file.
#ifndef COLLOQUO_TRANSCRIBE_WHISPER_RUNNER_H_
#define COLLOQUO_TRANSCRIBE_WHISPER_RUNNER_H_

#include <functional>
#include <string>
#include <vector>

#include "library/context.h"
#include "transcribe/engine.h"
#include "transcribe/segment.h"

namespace colloquo {

// Any audio FFmpeg reads to 16 kHz mono 16-bit PCM WAV, streamed. Returns
// the length of the audio written, in seconds.
double convertToWAV(MediaFramework& media, const std::string& input, const std::string& output);

struct WhisperLimits {
  double timeLimitSeconds = 7200;
  double pollSeconds = 0.1;
  double terminateGraceSeconds = 5;  // SIGTERM, then SIGKILL after this
};

// Converts the input to WAV in `work_directory`, runs the engine there with
// posix_spawn and returns the segments of its JSON output. Blocks while the
// engine runs; `on_poll` (optional) is called at every poll, e.g. to redraw a
// progress line. The WAV, JSON and log files stay for the caller to remove.
// On time-out the child is sent SIGTERM, then SIGKILL after
// terminateGraceSeconds, and is always reaped before the error is thrown.
// A child killed by a signal reports the status 128 + the signal number.
std::vector<Segment> runWhisper(const Context& ctx, const std::string& input,
                                const Engine& engine, const std::string& language,
                                const std::string& work_directory,
                                const WhisperLimits& limits = WhisperLimits(),
                                const std::function<void()>& on_poll = nullptr);

// The child's argument vector after the executable path: for "mlx_whisper"
// the interpreter named in the script's shebang and its words (the returned
// executable replaces the script), for any other engine whisper-cli's options.
struct WhisperCommand {
  std::string executable;
  std::vector<std::string> arguments;  // argv[1...]
};
// `engine_language` is whisperLanguage's answer; `json_path` ends in ".json".
// Reads the mlx_whisper script's first 1024 bytes; fails with the file
// system's error or the shebang messages.
WhisperCommand whisperCommand(const Engine& engine, const std::string& wav_path,
                              const std::string& json_path,
                              const std::string& engine_language);

// "zh" for exactly "zh-CN", otherwise "en".
std::string whisperLanguage(const std::string& language);

// The embedded interpreter script handed to mlx_whisper's Python.
extern const char* const kMLXWhisperScript;

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_WHISPER_RUNNER_H_
