// Running a local Whisper engine on one audio file.
#ifndef COLLOQUO_WHISPER_WHISPER_RUNNER_H_
#define COLLOQUO_WHISPER_WHISPER_RUNNER_H_

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/media_framework.h"
#include "speech/segment.h"

namespace colloquo {

// An installed Whisper engine as the runner starts it: its name (one of the
// engine table's, "mlx_whisper" or "whisper-cli"), the executable and the
// model weights.
struct WhisperProgram {
  std::string name;
  std::optional<std::string> executable;
  std::optional<std::string> model;
};

struct WhisperLimits {
  double timeLimitSeconds = 7200;  // of this process's running time, stops left out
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
std::vector<Segment> runWhisper(MediaFramework& media, const std::string& input,
                                const WhisperProgram& engine, const std::string& language,
                                const std::string& work_directory,
                                const WhisperLimits& limits = WhisperLimits(),
                                const std::function<void()>& on_poll = nullptr);

// One engine run on a WAV file that is already converted.
struct WhisperRun {
  int threads = 0;  // whisper-cli's -t; 0 leaves the engine's own default
  WhisperLimits limits;
  std::function<void()> onPoll;  // called at every poll (optional)
  // When set and it turns true, the engine is ended (SIGTERM, then SIGKILL)
  // and reaped, and the run throws WhisperStopped.
  const std::atomic<bool>* stop = nullptr;
};
struct WhisperStopped : std::runtime_error {
  WhisperStopped() : std::runtime_error("Whisper run stopped.") {}
};

// Runs the engine on `wav` (16 kHz mono, `audio_seconds` long) in
// `work_directory` and returns the segments of its JSON output, as
// runWhisper does after its conversion. Blocks while the engine runs; the
// engine is killed if the calling thread ends first, so call it on a thread
// that waits.
std::vector<Segment> runWhisperOnWAV(const WhisperProgram& engine, const std::string& wav,
                                     double audio_seconds, const std::string& language,
                                     const std::string& work_directory, const WhisperRun& run);

// The child's argument vector after the executable path: for "mlx_whisper"
// the interpreter named in the script's shebang and its words (the returned
// executable replaces the script), for any other engine whisper-cli's options.
struct WhisperCommand {
  std::string executable;
  std::vector<std::string> arguments;  // argv[1...]
};
// `engine_language` is whisperLanguage's answer; `json_path` ends in ".json";
// `threads` above 0 adds whisper-cli's "-t" with it (mlx_whisper has none).
// Reads the mlx_whisper script's first 1024 bytes; fails with the file
// system's error or the shebang messages.
WhisperCommand whisperCommand(const WhisperProgram& engine, const std::string& wav_path,
                              const std::string& json_path,
                              const std::string& engine_language, int threads = 0);

// "zh" for exactly "zh-CN", otherwise "en".
std::string whisperLanguage(const std::string& language);

// The embedded interpreter script handed to mlx_whisper's Python.
extern const char* const kMLXWhisperScript;

}  // namespace colloquo

#endif  // COLLOQUO_WHISPER_WHISPER_RUNNER_H_
