// Choosing between the on-device recognizer and a local Whisper engine.
#ifndef COLLOQUO_TRANSCRIBE_ENGINE_H_
#define COLLOQUO_TRANSCRIBE_ENGINE_H_

#include <optional>
#include <string>
#include <string_view>

#include "library/locations.h"

namespace colloquo {

// What the user asked for with --engine: a Whisper engine when one is usable
// (automatic), a Whisper engine or nothing (whisper), or the on-device
// recognizer (apple).
enum class EngineChoice { automatic, whisper, apple };

// The words --engine takes, in the order the usage text and messages list
// them. The argument parser, the usage text and engine selection read this
// table; the man page and the bash completion repeat it as text.
struct EngineChoiceWord {
  std::string_view text;
  EngineChoice value;
};
inline constexpr EngineChoiceWord kEngineChoices[] = {
    {"auto", EngineChoice::automatic},
    {"whisper", EngineChoice::whisper},
    {"apple", EngineChoice::apple},
};

enum class EngineFamily { onDevice, whisper };

// Every engine the tool runs: the on-device recognizer, then the Whisper
// engines in the order automatic selection tries them.
struct EngineKind {
  // In messages and the transcript's "Engine:" line; a Whisper engine's
  // executable file name.
  std::string_view name;
  EngineFamily family;
  std::string_view modelVariable;  // environment variable naming a Whisper engine's weights
  bool searchesModelsFolder;       // ggml files under dataDirectory/models
};
inline constexpr EngineKind kEngineKinds[] = {
    {"apple", EngineFamily::onDevice, "", false},
    {"mlx_whisper", EngineFamily::whisper, "COLLOQUO_MLX_MODEL", false},
    {"whisper-cli", EngineFamily::whisper, "COLLOQUO_WHISPER_MODEL", true},
};

// The row of kEngineKinds named `name`, or null.
const EngineKind* findEngineKind(std::string_view name);

// The --engine words as a message lists them: "auto, whisper, or apple".
std::string engineChoiceList();

struct Engine {
  std::string name;  // a name of kEngineKinds
  std::optional<std::string> executable;
  std::optional<std::string> model;
};

// PATH entries (empty ones dropped, relative ones against the current
// directory), then /opt/homebrew/bin, ~/.local/bin, /usr/local/bin; the first
// executable regular file named `name`.
std::optional<std::string> findExecutable(const Locations& locations, const std::string& name);

// May write one warning line per skipped engine (automatic only).
Engine selectEngine(const Locations& locations, EngineChoice choice);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_ENGINE_H_
