// Speech-ready PCM: the first audio stream of a file decoded and resampled to
// 16 kHz mono signed 16-bit, streamed to a sink in bounded chunks.
#include <algorithm>
#include <vector>

#include "media/ffmpeg_common.h"
#include "media/ffmpeg_internal.h"

namespace colloquo::ffmpeg {
namespace {

constexpr int kSpeechRate = 16000;
// The sink never sees more than this many samples at once.
constexpr size_t kMaxChunkSamples = 8192;

int firstAudioStream(AVFormatContext* input) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
        !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return static_cast<int>(i);
  }
  return -1;
}

// Converts decoded frames to 16 kHz mono s16 and hands the samples on. The
// resampler is set up from the first frame and set up again (after draining
// the old one) if a stream changes its format midway.
class SpeechResampler {
 public:
  // `limit` is the most samples to deliver (negative: no limit).
  SpeechResampler(const std::string& path, const PCMSink& sink, int64_t limit)
      : path_(path), sink_(sink), remaining_(limit) {}
  ~SpeechResampler() { av_channel_layout_uninit(&in_layout_); }
  SpeechResampler(const SpeechResampler&) = delete;
  SpeechResampler& operator=(const SpeechResampler&) = delete;

  // False once the sink has asked to stop.
  bool push(const AVFrame* frame) {
    if (stopped_) return false;
    if (!matches(frame)) {
      if (swr_ && !drain()) return false;
      configure(frame);
    }
    return convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  }

  // Flushes what the resampler still holds (its filter delay).
  bool finish() {
    if (stopped_ || !swr_) return !stopped_;
    return drain();
  }

 private:
  static AVChannelLayout layoutOf(const AVFrame* frame) {
    AVChannelLayout layout{};
    if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && frame->ch_layout.nb_channels > 0) {
      av_channel_layout_copy(&layout, &frame->ch_layout);
    } else {
      av_channel_layout_default(&layout, std::max(1, frame->ch_layout.nb_channels));
    }
    return layout;
  }

  bool matches(const AVFrame* frame) const {
    if (!swr_) return false;
    AVChannelLayout layout = layoutOf(frame);
    bool same = frame->format == in_format_ && frame->sample_rate == in_rate_ &&
                av_channel_layout_compare(&layout, &in_layout_) == 0;
    av_channel_layout_uninit(&layout);
    return same;
  }

  void configure(const AVFrame* frame) {
    if (frame->sample_rate <= 0) fail(path_, AVERROR_INVALIDDATA);
    av_channel_layout_uninit(&in_layout_);
    in_layout_ = layoutOf(frame);
    in_format_ = frame->format;
    in_rate_ = frame->sample_rate;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    check(path_, swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, kSpeechRate, &in_layout_,
                                     static_cast<AVSampleFormat>(in_format_), in_rate_, 0,
                                     nullptr));
    SwrPtr swr(raw);
    check(path_, swr_init(swr.get()));
    swr_ = std::move(swr);
  }

  // Converts `count` input samples (none with `in` null: the flush) and sends
  // the output to the sink in chunks of at most kMaxChunkSamples.
  bool convert(const uint8_t** in, int count) {
    int capacity = swr_get_out_samples(swr_.get(), count);
    if (capacity < 0) fail(path_, capacity);
    if (buffer_.size() < static_cast<size_t>(capacity) + 1) buffer_.resize(capacity + 1);
    uint8_t* out = reinterpret_cast<uint8_t*>(buffer_.data());
    int produced = check(path_, swr_convert(swr_.get(), &out, static_cast<int>(buffer_.size()),
                                            in, count));
    size_t available = static_cast<size_t>(produced);
    if (remaining_ >= 0) {
      available = std::min(available, static_cast<size_t>(remaining_));
      remaining_ -= static_cast<int64_t>(available);
    }
    for (size_t offset = 0; offset < available;) {
      size_t n = std::min(kMaxChunkSamples, available - offset);
      if (!sink_(buffer_.data() + offset, n)) {
        stopped_ = true;
        return false;
      }
      offset += n;
    }
    return true;
  }

  bool drain() {
    bool go_on = convert(nullptr, 0);
    swr_.reset();
    return go_on;
  }

  const std::string& path_;
  const PCMSink& sink_;
  SwrPtr swr_;
  AVChannelLayout in_layout_{};
  int in_format_ = -1;
  int in_rate_ = 0;
  int64_t remaining_;
  std::vector<int16_t> buffer_;
  bool stopped_ = false;
};

// Receives every frame the decoder has ready; false once the sink stops.
bool receiveFrames(const std::string& path, AVCodecContext* decoder, AVFrame* frame,
                   SpeechResampler& resampler) {
  for (;;) {
    int rc = avcodec_receive_frame(decoder, frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    check(path, rc);
    bool go_on = resampler.push(frame);
    av_frame_unref(frame);
    if (!go_on) return false;
  }
}

}  // namespace

void decodeSpeechPCM(const std::string& path, const PCMSink& sink) {
  InputPtr input = openInput(path, true);
  int stream_index = firstAudioStream(input.get());
  if (stream_index < 0) throw PlatformError(path, "no audio track to decode");
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_index) input->streams[i]->discard = AVDISCARD_ALL;
  }
  CodecPtr decoder = openDecoder(path, input.get(), stream_index);
  PacketPtr packet = allocPacket();
  FramePtr frame = allocFrame();
  // Encoders pad the last frame (AAC to 1024 samples); the container's
  // duration says where the sound really ends.
  const AVStream* stream = input->streams[stream_index];
  int64_t limit = -1;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    limit = av_rescale_q(stream->duration, stream->time_base, AVRational{1, kSpeechRate});
  }
  SpeechResampler resampler(path, sink, limit);

  for (;;) {
    int rc = av_read_frame(input.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    check(path, rc);
    if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      continue;
    }
    rc = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    // A damaged packet is skipped, as players do; the rest of the speech
    // is still worth recognizing.
    if (rc < 0 && rc != AVERROR_INVALIDDATA) fail(path, rc);
    if (!receiveFrames(path, decoder.get(), frame.get(), resampler)) return;
  }
  check(path, avcodec_send_packet(decoder.get(), nullptr));
  if (!receiveFrames(path, decoder.get(), frame.get(), resampler)) return;
  resampler.finish();
}

}  // namespace colloquo::ffmpeg
