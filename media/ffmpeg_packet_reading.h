// Private to media/: how the demuxers read and seek an opened file, the same
// way whether the file is shared or not, so that both give the same packets.
#ifndef COLLOQUO_MEDIA_FFMPEG_PACKET_READING_H_
#define COLLOQUO_MEDIA_FFMPEG_PACKET_READING_H_

#include <cstdint>
#include <limits>

#include "media/ffmpeg_common.h"

namespace colloquo::ffmpeg {

// A time before every packet of any stream, far from overflowing.
inline constexpr int64_t kBeforeStart = std::numeric_limits<int64_t>::min() / 4;

// The next packet of the file, passing over packets that cannot be read: a
// damaged track may list packets past the end of the file, and each of them
// fails on its own while the other tracks' packets still read. Only an error
// that keeps coming ends the reading.
int readNextPacket(AVFormatContext* input, AVPacket* packet);

// The next packet of stream `index` of `input`, passing over the others.
int readStream(AVFormatContext* input, int index, AVPacket* packet);

// The av_seek_frame flags for a seek by time on stream `index`: it lands on
// the last packet at or before the time, a keyframe where that matters.
int seekFlags(AVFormatContext* input, int index);

}  // namespace colloquo::ffmpeg

#endif  // COLLOQUO_MEDIA_FFMPEG_PACKET_READING_H_
