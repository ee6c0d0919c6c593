// The languages a transcript can be made in.
#ifndef COLLOQUO_TRANSCRIBE_LANGUAGE_H_
#define COLLOQUO_TRANSCRIBE_LANGUAGE_H_

#include <string>

namespace colloquo {

enum class TranscriptLanguage { zhCN, enUS };

// The locale identifier ("zh-CN" or "en-US") the recognizer is asked for and
// the transcript's header names.
inline std::string localeIdentifier(TranscriptLanguage language) {
  return language == TranscriptLanguage::zhCN ? "zh-CN" : "en-US";
}

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_LANGUAGE_H_
