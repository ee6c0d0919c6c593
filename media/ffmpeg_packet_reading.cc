#include "media/ffmpeg_packet_reading.h"

namespace colloquo::ffmpeg {
namespace {

// Unreadable packets in a row after which reading gives up.
constexpr int kMaxUnreadableInARow = 1024;

}  // namespace

int readNextPacket(AVFormatContext* input, AVPacket* packet) {
  int r = 0;
  for (int tries = 0; tries < kMaxUnreadableInARow; ++tries) {
    r = av_read_frame(input, packet);
    if (r >= 0) return r;
  }
  return r;
}

int readStream(AVFormatContext* input, int index, AVPacket* packet) {
  for (;;) {
    const int r = readNextPacket(input, packet);
    if (r < 0 || packet->stream_index == index) return r;
    av_packet_unref(packet);
  }
}

// Audio in these codecs decodes from any packet after a short pre-roll, so
// any packet will do; their files may list only some packets, or only the
// first, as sync points, and a seek restricted to those would land far back
// (at the start, for a one-entry list) and read the whole file again for
// every chunk.
int seekFlags(AVFormatContext* input, int index) {
  const AVCodecParameters* codec = input->streams[index]->codecpar;
  if (codec->codec_type != AVMEDIA_TYPE_AUDIO) return AVSEEK_FLAG_BACKWARD;
  const bool any_packet = codec->codec_id == AV_CODEC_ID_AAC ||
                          codec->codec_id == AV_CODEC_ID_ALAC ||
                          codec->codec_id == AV_CODEC_ID_FLAC ||
                          codec->codec_id == AV_CODEC_ID_OPUS ||
                          (codec->codec_id >= AV_CODEC_ID_FIRST_AUDIO &&
                           codec->codec_id < AV_CODEC_ID_ADPCM_IMA_QT);
  return any_packet ? AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY : AVSEEK_FLAG_BACKWARD;
}

}  // namespace colloquo::ffmpeg
