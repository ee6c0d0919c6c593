// Choosing between the on-device recognizer and a local Whisper engine.
#ifndef COLLOQUO_TRANSCRIBE_ENGINE_H_
#define COLLOQUO_TRANSCRIBE_ENGINE_H_

#include <optional>
#include <string>

#include "library/locations.h"

namespace colloquo {

struct Engine {
  std::string name;  // "apple", "mlx_whisper" or "whisper-cli"
  std::optional<std::string> executable;
  std::optional<std::string> model;
};

// What the user asked for: a Whisper engine when one is usable (automatic),
// a Whisper engine or nothing (whisper), or the on-device recognizer (apple).
enum class EngineChoice { automatic, whisper, apple };

// PATH entries (empty ones dropped, relative ones against the current
// directory), then /opt/homebrew/bin, ~/.local/bin, /usr/local/bin; the first
// executable regular file named `name`.
std::optional<std::string> findExecutable(const Locations& ctx, const std::string& name);

// May write one warning line per skipped engine (automatic only).
Engine selectEngine(const Locations& ctx, EngineChoice choice);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_ENGINE_H_
