// Speech audio as the 16 kHz mono 16-bit PCM WAV file both Whisper engines
// read, streamed from the media layer's samples.
#ifndef COLLOQUO_WHISPER_WAV_WRITER_H_
#define COLLOQUO_WHISPER_WAV_WRITER_H_

#include <functional>
#include <string>

#include "media/media_framework.h"

namespace colloquo {

// Any audio FFmpeg reads to 16 kHz mono 16-bit PCM WAV, streamed. Returns
// the length of the audio written, in seconds.
double convertToWAV(MediaFramework& media, const std::string& input, const std::string& output);
// The same for `track` over `range` of its file's own time line, decoded
// straight from the recording; `converted`, when given, hears the seconds
// written so far as the conversion goes.
double convertRangeToWAV(MediaFramework& media, const MediaTrack& track, const TimeRange& range,
                         const std::string& output,
                         const std::function<void(double seconds)>& converted = nullptr);

}  // namespace colloquo

#endif  // COLLOQUO_WHISPER_WAV_WRITER_H_
