// Spotting a phrase in one recording's audio (search --audio), for when the
// transcript lost the words entirely.
#ifndef COLLOQUO_APP_AUDIO_SEARCH_H_
#define COLLOQUO_APP_AUDIO_SEARCH_H_

#include <string>
#include <vector>

#include "app/search.h"
#include "library/locations.h"
#include "library/recording.h"

namespace colloquo {

class MediaFramework;
class SpeechService;

// Every moment the words of `query` are heard in the first two audio sources
// of `recording` (the system audio and the microphone), through the on-device
// English model's keyword spotting, in time order (the system audio first at
// equal times). The sides are cut into the slices transcript cuts them into
// and shared out among as many worker threads (COLLOQUO_SPEECH_JOBS caps
// them), with a progress line on a terminal; the microphone's echo of the
// system audio is turned down first, as for a transcript. Hits carry no
// transcript path and are labelled with the sides' speakers as a transcript
// of the recording would be (COLLOQUO_SPEAKERS names them). Fails with
// "This recording has no audio.", the media framework's error for media it
// cannot read, the spotter's errors for a query nothing can say, and the
// time-out or decoder errors of recognition.
std::vector<SearchHit> searchAudio(MediaFramework& media, SpeechService& speech,
                                   const Recording& recording, const std::string& query);

}  // namespace colloquo

#endif  // COLLOQUO_APP_AUDIO_SEARCH_H_
