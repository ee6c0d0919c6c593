// Private to media/: AAC encoding and the MPEG-4 audio file it goes into,
// kept apart so that several encoders can work on pieces of one time line
// whose packets a single muxer writes in order.
#ifndef COLLOQUO_MEDIA_FFMPEG_M4A_WRITER_H_
#define COLLOQUO_MEDIA_FFMPEG_M4A_WRITER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "media/ffmpeg_common.h"

namespace colloquo::ffmpeg {

struct OutputFormat {
  int rate = 48000;
  int channels = 1;
};

// The AAC rate for sources of `rate`: the smallest the encoder supports at or
// above it, never above 48 kHz.
int aacRate(int rate);

// FFmpeg's AAC encoder at 80 kb/s per channel, fed planar float samples of
// any count. Packets carry timestamps in samples of the output time line.
// Not thread-safe; separate encoders may run on separate threads.
class AacEncoder {
 public:
  using PacketSink = std::function<void(AVPacket* packet)>;  // may take the reference

  // `first` is the time-line position of the first sample that will be sent.
  AacEncoder(const std::string& path, const OutputFormat& format, int64_t first);

  void write(const float* const* planes, int count, const PacketSink& sink);
  // Sends what is buffered and drains the encoder.
  void finish(const PacketSink& sink);
  const AVCodecContext* context() const { return encoder_.get(); }
  int frameSize() const { return frame_size_; }

 private:
  void sendFrame(const PacketSink& sink);
  void drain(const PacketSink& sink);

  std::string path_;
  CodecPtr encoder_;
  FramePtr frame_;
  PacketPtr packet_;
  int channels_ = 1;
  int frame_size_ = 1024;
  int filled_ = 0;
  int64_t next_pts_ = 0;
};

// An MPEG-4 audio file with one AAC stream described by `encoder` (any
// encoder opened with the same format). Packets must come in order.
class M4AMuxer {
 public:
  M4AMuxer(const std::string& path, const AVCodecContext* encoder);
  void write(AVPacket* packet);
  // Writes the index and closes the file; a full disk shows here.
  void finish();

 private:
  std::string path_;
  OutputPtr output_;
  AVRational time_base_;
};

}  // namespace colloquo::ffmpeg

#endif  // COLLOQUO_MEDIA_FFMPEG_M4A_WRITER_H_
