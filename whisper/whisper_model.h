// What a Whisper model file says about itself, read before the engine runs.
#ifndef COLLOQUO_WHISPER_WHISPER_MODEL_H_
#define COLLOQUO_WHISPER_WHISPER_MODEL_H_

#include <optional>
#include <string>

namespace colloquo {

// Whether the ggml model file at `path` (whisper-cli's format) holds an
// English-only model, as the vocabulary size in its header tells: the
// multilingual models have 51865 tokens or more, the English-only ones
// fewer, and an English-only model writes English whatever language it is
// asked for. nullopt when the file cannot be read or is no ggml model: the
// engine is the judge of it then.
std::optional<bool> ggmlModelIsEnglishOnly(const std::string& path);

}  // namespace colloquo

#endif  // COLLOQUO_WHISPER_WHISPER_MODEL_H_
