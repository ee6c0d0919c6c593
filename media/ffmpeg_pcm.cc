// Speech-ready PCM: the first audio stream of a file decoded and resampled to
// 16 kHz mono signed 16-bit, streamed to a sink in bounded chunks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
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
  // Delivers the samples at positions [first, end) of the 16 kHz time line
  // of the file; with `first` unset the window starts at the first decoded
  // sample and holds at most `length` samples (negative: no limit).
  SpeechResampler(const std::string& path, const PCMSink& sink, AVRational time_base,
                  std::optional<int64_t> first, int64_t length)
      : path_(path), sink_(sink), time_base_(time_base), first_(first), length_(length) {}
  ~SpeechResampler() { av_channel_layout_uninit(&in_layout_); }
  SpeechResampler(const SpeechResampler&) = delete;
  SpeechResampler& operator=(const SpeechResampler&) = delete;

  // False once the sink has asked to stop.
  bool push(const AVFrame* frame) {
    if (stopped_) return false;
    if (!matches(frame)) {
      if (swr_ && !drain()) return false;
      if (!started_) start(frame);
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
  // The first frame fixes where the output stands on the file's time line.
  void start(const AVFrame* frame) {
    started_ = true;
    int64_t pts = frame->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE && time_base_.den > 0) {
      position_ = av_rescale_q(pts, time_base_, AVRational{1, kSpeechRate});
    }
    if (!first_) first_ = position_;
    delivered_ = *first_;
    end_ = length_ < 0 ? INT64_MAX : *first_ + length_;
  }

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
    int64_t from = position_;
    position_ += produced;
    // A track that starts inside the window is preceded by silence.
    if (!sent_any_ && from > delivered_ && !padTo(std::min(from, end_))) return false;
    int64_t begin = std::max(from, delivered_);
    int64_t stop = std::min(position_, end_);
    if (begin < stop) {
      if (!send(buffer_.data() + (begin - from), static_cast<size_t>(stop - begin))) return false;
      delivered_ = stop;
    }
    // A full window needs no more decoding.
    if (delivered_ >= end_) stopped_ = true;
    return !stopped_;
  }

  bool padTo(int64_t target) {
    std::vector<int16_t> silence(std::min<int64_t>(kMaxChunkSamples, target - delivered_), 0);
    while (delivered_ < target) {
      size_t n = static_cast<size_t>(std::min<int64_t>(silence.size(), target - delivered_));
      if (!send(silence.data(), n)) return false;
      delivered_ += static_cast<int64_t>(n);
    }
    return true;
  }

  bool send(const int16_t* samples, size_t count) {
    sent_any_ = true;
    for (size_t offset = 0; offset < count;) {
      size_t n = std::min(kMaxChunkSamples, count - offset);
      if (!sink_(samples + offset, n)) {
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
  AVRational time_base_;  // of the decoded frames' timestamps
  std::optional<int64_t> first_;
  int64_t length_;
  int64_t end_ = INT64_MAX;
  bool started_ = false;
  int64_t position_ = 0;   // 16 kHz position of the next converted sample
  int64_t delivered_ = 0;  // position of the next sample the sink gets
  std::vector<int16_t> buffer_;
  bool sent_any_ = false;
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

namespace {

// Decodes stream `stream_index` of `input` from where it stands into
// `resampler` until the stream ends or the resampler is done.
void decodeInto(const std::string& path, AVFormatContext* input, int stream_index,
                SpeechResampler& resampler) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_index) input->streams[i]->discard = AVDISCARD_ALL;
  }
  CodecPtr decoder = openDecoder(path, input, stream_index);
  PacketPtr packet = allocPacket();
  FramePtr frame = allocFrame();
  for (;;) {
    int rc = av_read_frame(input, packet.get());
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

// Decoding restarts this long before a range so the decoder has settled
// (AAC needs the frame before) by the range's first sample.
constexpr double kSeekMarginSeconds = 1.0;

}  // namespace

void decodeSpeechPCM(const std::string& path, const PCMSink& sink) {
  InputPtr input = openInput(path, true);
  int stream_index = firstAudioStream(input.get());
  if (stream_index < 0) throw PlatformError(path, "no audio track to decode");
  // Encoders pad the last frame (AAC to 1024 samples); the container's
  // duration says where the sound really ends.
  const AVStream* stream = input->streams[stream_index];
  int64_t limit = -1;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    limit = av_rescale_q(stream->duration, stream->time_base, AVRational{1, kSpeechRate});
  }
  SpeechResampler resampler(path, sink, stream->time_base, std::nullopt, limit);
  decodeInto(path, input.get(), stream_index, resampler);
}

void decodeSpeechRange(const MediaTrack& track, const TimeRange& range, const PCMSink& sink) {
  const std::string& path = track.assetPath;
  if (!(range.duration > 0) || !std::isfinite(range.start) || !std::isfinite(range.duration))
    return;
  InputPtr input = openInput(path, true);
  const int stream_index = track.streamIndex;
  if (stream_index < 0 || stream_index >= static_cast<int>(input->nb_streams) ||
      input->streams[stream_index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
    throw PlatformError(path, "no audio track to decode");
  const int64_t first = std::llround(range.start * kSpeechRate);
  const int64_t length = std::llround(range.end() * kSpeechRate) - first;
  SpeechResampler resampler(path, sink, input->streams[stream_index]->time_base, first, length);

  const double seek_to = range.start - kSeekMarginSeconds;
  if (seek_to > track.timeRange.start) {
    const AVStream* stream = input->streams[stream_index];
    int64_t target = av_rescale_q(std::llround(seek_to * AV_TIME_BASE), AV_TIME_BASE_Q,
                                  stream->time_base);
    if (av_seek_frame(input.get(), stream_index, target, AVSEEK_FLAG_BACKWARD) < 0) {
      // A file that cannot seek is read from its start; the samples before
      // the range are dropped by position all the same.
      input = openInput(path, true);
    }
  }
  decodeInto(path, input.get(), stream_index, resampler);
}

}  // namespace colloquo::ffmpeg
