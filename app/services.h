// The backends a run talks to, made once by main: the recorder's preference
// store, the media framework and the speech service. The command table's
// handlers hand each command only the ones it uses.
#ifndef COLLOQUO_APP_SERVICES_H_
#define COLLOQUO_APP_SERVICES_H_

namespace colloquo {

class MediaFramework;
class PreferenceStore;
class SpeechService;

// Borrowed for the run; the owner outlives every command.
struct Services {
  PreferenceStore& recorderDefaults;
  MediaFramework& media;
  SpeechService& speech;
};

}  // namespace colloquo

#endif  // COLLOQUO_APP_SERVICES_H_
