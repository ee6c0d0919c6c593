// Finding the on-device speech model for a language: the user's model folder
// when it is complete, else the system's.
#ifndef COLLOQUO_SPEECH_SPEECH_MODELS_H_
#define COLLOQUO_SPEECH_SPEECH_MODELS_H_

#include <optional>
#include <string>

namespace colloquo {

// The parts of one complete PocketSphinx model.
struct SpeechModel {
  std::string folder;      // the model folder that was chosen
  std::string acoustic;    // folder with mdef, means, variances, ...
  std::string language;    // n-gram model file
  std::string dictionary;  // pronunciation dictionary file
  // An MLLR transform of the acoustic model's means (speaker adaptation);
  // empty for none.
  std::string transform;
  // The user's words (speech/notes_model.h): an ARPA model mixed with the
  // language model, and a dictionary of the words the dictionary lacks in
  // the same form ("word PH PH ..."); empty for none.
  std::string notes;
  std::string extraWords;
};

// The model for the locale `code`, from the first of
// `data_directory`/models/speech/<code>, .../<lower-cased code> and
// `system_root`/<lower-cased code> that holds a complete model. A user folder
// that exists but is incomplete is skipped with one warning line on standard
// error naming the folder and what it lacks. Null when no folder holds a
// complete model, or when `code` is not one plain path component.
//
// File names follow the layout of the distribution's English model, derived
// from the lower-cased code ("en-us/", "en-us.lm.bin", "cmudict-en-us.dict");
// a folder that names its files differently still works when it holds
// exactly one file of each kind.
std::optional<SpeechModel> findSpeechModel(const std::string& data_directory,
                                           const std::string& system_root,
                                           const std::string& code);

// The distribution's model folder.
inline constexpr const char* kSystemSpeechModelRoot = "/usr/share/pocketsphinx/model";

}  // namespace colloquo

#endif  // COLLOQUO_SPEECH_SPEECH_MODELS_H_
