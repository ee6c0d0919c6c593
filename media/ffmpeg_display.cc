#include "media/ffmpeg_display.h"

#include <cstdint>
#include <cstring>

namespace colloquo::ffmpeg {

// The matrix is [a b u; c d v; x y w] in 16.16 fixed point (u, v and w in
// 2.30); only the 2x2 part matters for the picture's orientation and size.
std::array<double, 4> displayTransform(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (data == nullptr || size < 9 * sizeof(int32_t)) return {1, 0, 0, 1};
  int32_t matrix[9];
  std::memcpy(matrix, data, sizeof matrix);
  const double a = matrix[0] / 65536.0, b = matrix[1] / 65536.0;
  const double c = matrix[3] / 65536.0, d = matrix[4] / 65536.0;
  if (a * d - b * c == 0) return {1, 0, 0, 1};
  return {a, b, c, d};
}

}  // namespace colloquo::ffmpeg
