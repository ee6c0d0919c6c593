/*
 * Opens local media files and decoders through FFmpeg, turning its negative return codes into
 * PlatformError exceptions. Each raw FFmpeg object goes into an owning pointer before the next
 * call that can throw, so an early exit frees it. A caller opens an input first, then passes it on
 * with a stream index, which must already be valid, to get a decoder.
 */
#include "media/ffmpeg_common.h"

#include <cstdlib>
#include <mutex>

#include "library/file_handles.h"

namespace colloquo::ffmpeg {

std::string errorText(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {0};
  if (av_strerror(code, buffer, sizeof buffer) < 0) return "Unknown media error";
  return buffer;
}

void fail(const std::string& subject, int code) {
  throw PlatformError(subject, errorText(code));
}

int check(const std::string& subject, int code) {
  if (code < 0) fail(subject, code);
  return code;
}

void silenceLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* debug = std::getenv("COLLOQUO_FFMPEG_LOG");
    // Only the first character counts, so "10" also turns logging on; later changes to the
    // variable have no effect.
    av_log_set_level(debug != nullptr && debug[0] == '1' ? AV_LOG_INFO : AV_LOG_QUIET);
  });
}

FramePtr allocFrame() {
  FramePtr frame(av_frame_alloc());
  if (!frame) throw PlatformError("media", "out of memory");
  return frame;
}

PacketPtr allocPacket() {
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw PlatformError("media", "out of memory");
  return packet;
}

InputPtr openInput(const std::string& path, bool find_stream_info) {
  silenceLogs();
  refuseSpecialFile(path);
  AVFormatContext* raw = nullptr;
  // The "file:" prefix keeps a name such as "x:y.mov" from naming a protocol;
  // the whitelist keeps playlists and references inside a file local.
  const std::string url = "file:" + path;
  Options options;
  options.set("protocol_whitelist", "file");
  check(path, avformat_open_input(&raw, url.c_str(), nullptr, options.get()));
  // A failed avformat_open_input frees its context itself, so ownership is taken only after
  // success.
  InputPtr input(raw);
  if (find_stream_info) check(path, avformat_find_stream_info(input.get(), nullptr));
  return input;
}

CodecPtr openDecoder(const std::string& path, AVFormatContext* input, int stream_index,
                     bool threaded) {
  AVStream* stream = input->streams[stream_index];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) fail(path, AVERROR_DECODER_NOT_FOUND);
  CodecPtr context(avcodec_alloc_context3(codec));
  if (!context) throw PlatformError(path, "out of memory");
  check(path, avcodec_parameters_to_context(context.get(), stream->codecpar));
  context->pkt_timebase = stream->time_base;
  if (threaded) {
    constexpr int64_t kThreadedPixels = 640 * 360;
    // Audio has zero width and height, so it gets one thread; 640x360 is exactly 230400 pixels,
    // not below the limit, and gets 0, which lets FFmpeg pick the count.
    const bool small = static_cast<int64_t>(context->width) * context->height < kThreadedPixels;
    context->thread_count = small ? 1 : 0;
    context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  }
  check(path, avcodec_open2(context.get(), codec, nullptr));
  return context;
}

}  // namespace colloquo::ffmpeg
