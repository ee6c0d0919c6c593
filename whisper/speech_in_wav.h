// How much speech a converted side holds, to tell an engine that heard
// nothing in silence from one that heard nothing in speech.
#ifndef COLLOQUO_WHISPER_SPEECH_IN_WAV_H_
#define COLLOQUO_WHISPER_SPEECH_IN_WAV_H_

#include <string>

namespace colloquo {

// Seconds of the 16 kHz mono 16-bit WAV at `path` (as convertToWAV writes
// it) that speechRegions() takes for speech. The file is read a minute at a
// time, each minute judged against its own noise floor, so memory stays
// small whatever its length. 0 when the file is no such WAV or cannot be
// read: nothing is known to have been missed then.
double speechSecondsInWAV(const std::string& path);

}  // namespace colloquo

#endif  // COLLOQUO_WHISPER_SPEECH_IN_WAV_H_
