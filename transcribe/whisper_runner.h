// Running a local Whisper engine on one audio file.
#ifndef COLLOQUO_TRANSCRIBE_WHISPER_RUNNER_H_
#define COLLOQUO_TRANSCRIBE_WHISPER_RUNNER_H_

#include <string>
#include <vector>

#include "library/context.h"
#include "transcribe/engine.h"
#include "transcribe/segment.h"

namespace colloquo {

// Any audio FFmpeg reads to 16 kHz mono 16-bit PCM WAV, streamed.
void convertToWAV(MediaFramework& media, const std::string& input, const std::string& output);

struct WhisperLimits {
  double timeLimitSeconds = 7200;
  double pollSeconds = 0.1;
  double terminateGraceSeconds = 5;  // SIGTERM, then SIGKILL after this
};

// Converts the input to WAV in `work_directory`, runs the engine there with
// posix_spawn and returns the segments of its JSON output.
std::vector<Segment> runWhisper(const Context& ctx, const std::string& input,
                                const Engine& engine, const std::string& language,
                                const std::string& work_directory,
                                const WhisperLimits& limits = WhisperLimits());

// The embedded interpreter script handed to mlx_whisper's Python.
extern const char* const kMLXWhisperScript;

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_WHISPER_RUNNER_H_
