// The errors every speech service fails with, worded once.
#include "speech/speech_recognizer.h"

namespace colloquo {

LanguageUnavailableError noOnDeviceModelError(const std::string& locale) {
  // The first sentence is the recorder's own wording; what follows says what
  // to do where the on-device recognizer is PocketSphinx.
  const std::string on_linux =
      locale == "en-US"
          ? " On Linux, install the English model: sudo apt-get install pocketsphinx-en-us."
          : " On Linux, add --lang en-US if the speech is English; otherwise put a model "
            "into ~/Library/Application Support/Colloquo/models/speech/" +
                locale + "/ or use a Whisper engine (README: Troubleshooting).";
  return LanguageUnavailableError("Apple on-device recognition is unavailable for " + locale +
                  ". Enable/download that language through macOS, or supply a local "
                  "Whisper model; this private CLI will not upload audio." + on_linux);
}

CLIError speechUnavailableError() {
  return CLIError(
      "Apple speech recognition is currently unavailable. Retry later or use a local Whisper "
      "model.");
}

}  // namespace colloquo
