// Private to media/: owners for FFmpeg objects and the translation of FFmpeg
// error codes into PlatformError. Nothing outside media/ includes this.
#ifndef COLLOQUO_MEDIA_FFMPEG_COMMON_H_
#define COLLOQUO_MEDIA_FFMPEG_COMMON_H_

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

#include "library/errors.h"

namespace colloquo::ffmpeg {

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputFreer {
  void operator()(AVFormatContext* c) const {
    if (c == nullptr) return;
    if (c->pb != nullptr && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct SwsFreer {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFreer>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFreer>;

// Owns an option dictionary handed to FFmpeg calls that take AVDictionary**
// (the callee may replace it with the options it did not consume).
class Options {
 public:
  Options() = default;
  ~Options() { av_dict_free(&dict_); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  void set(const char* key, const char* value) { av_dict_set(&dict_, key, value, 0); }
  AVDictionary** get() { return &dict_; }

 private:
  AVDictionary* dict_ = nullptr;
};

// FFmpeg's own description of an error code.
std::string errorText(int code);

// PlatformError(subject, FFmpeg's description of `code`).
[[noreturn]] void fail(const std::string& subject, int code);
// Throws fail(subject, code) when code < 0; otherwise returns code.
int check(const std::string& subject, int code);

// Silences FFmpeg's log output once per process (COLLOQUO_FFMPEG_LOG=1 routes
// it to standard error instead, for debugging).
void silenceLogs();

FramePtr allocFrame();
PacketPtr allocPacket();

// Opens `path` for reading. With `find_stream_info` the demuxer may read (but
// the caller never decodes) a few packets to fill in missing parameters.
// `path` is always a local file: it is never read as a URL or protocol
// ("concat:", "http://"), and the demuxer may open nothing but local files.
InputPtr openInput(const std::string& path, bool find_stream_info);

// A decoder for stream `stream_index` of `input`, opened with its parameters.
// `threaded` lets it use every core for pictures of 640x360 and more (for
// thumbnails the threads cost more to start than they save).
CodecPtr openDecoder(const std::string& path, AVFormatContext* input, int stream_index,
                     bool threaded = false);

// Seconds of a timestamp in `time_base`.
inline double seconds(int64_t ts, AVRational time_base) { return ts * av_q2d(time_base); }

}  // namespace colloquo::ffmpeg

#endif  // COLLOQUO_MEDIA_FFMPEG_COMMON_H_
