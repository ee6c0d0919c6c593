// Private to media/: whether demuxers on several threads may read one opened
// file (a SharedFile) and each get what a file of its own would give.
#ifndef COLLOQUO_MEDIA_MP4_SHARING_CHECKS_H_
#define COLLOQUO_MEDIA_MP4_SHARING_CHECKS_H_

#include <string>
#include <vector>

#include "media/ffmpeg_common.h"

namespace colloquo::ffmpeg {

// Whether `input`, the file at `path` just opened, qualifies for reading
// `streams` (each must be one of its streams) in runs that each start with a
// seek. Only MPEG-4 files whose header lists every packet do: not fragmented
// and one sample description per track, the packets listed in time order, in
// codecs whose packets the demuxer hands out as stored (AAC, ALAC, FLAC, Opus,
// PCM), and starting with the same packets when read from a seek to the start
// as when read from the open. Reads `input`, which is left anywhere.
bool qualifiesForSharing(const std::string& path, AVFormatContext* input,
                         const std::vector<int>& streams);

}  // namespace colloquo::ffmpeg

#endif  // COLLOQUO_MEDIA_MP4_SHARING_CHECKS_H_
