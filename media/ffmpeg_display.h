// Private to media/: the display matrix of a video stream, read by this one
// function for both the track facts (`info`'s upright size) and the still
// frames' orientation. The two agree for the quarter turns cameras write; at
// another angle the frames take the nearest quarter turn, while `info`
// measures the bounding box of the turned picture.
#ifndef COLLOQUO_MEDIA_FFMPEG_DISPLAY_H_
#define COLLOQUO_MEDIA_FFMPEG_DISPLAY_H_

#include <array>

#include "media/ffmpeg_common.h"

namespace colloquo::ffmpeg {

// The 2x2 part [a b c d] of the stream's display matrix, with (x, y) shown at
// (a*x + c*y, b*x + d*y) as in MediaTrack::transform; the identity when the
// stream has none or when it is singular (it then describes no picture, and
// is ignored as FFmpeg's player does).
std::array<double, 4> displayTransform(const AVStream* stream);

}  // namespace colloquo::ffmpeg

#endif  // COLLOQUO_MEDIA_FFMPEG_DISPLAY_H_
