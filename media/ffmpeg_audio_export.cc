// Mixing an AudioComposition and encoding it as AAC in an MPEG-4 audio file.
//
// Every placement gets its own demuxer, decoder and resampler; all of them are
// pulled forward together one block of output samples at a time, so memory
// stays flat whatever the length of the recording. A decoded sample's place on
// the output time line comes from its presentation timestamp: a track that
// starts 12 s into its file is heard 12 s after its placement's origin.
#include <cmath>
#include <cstring>
#include <vector>

#include "media/ffmpeg_common.h"
#include "media/ffmpeg_internal.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace colloquo::ffmpeg {
namespace {

// Output samples mixed per step; a multiple of the AAC frame size (1024).
constexpr int kBlockFrames = 4096;
// The output never goes above this rate: more costs bits without being heard.
constexpr int kMaxOutputRate = 48000;
constexpr int kFallbackRate = 48000;
constexpr int64_t kBitRatePerChannel = 80000;
// Decoding starts this long before a seek target, so the decoder's overlap
// has settled by the first sample that is kept.
constexpr double kSeekPrerollSeconds = 0.5;
// Timestamp jumps larger than this are honoured (silence for a gap, samples
// dropped for an overlap); smaller ones are rounding and are ignored.
constexpr double kResyncSeconds = 0.02;

struct OutputFormat {
  int rate = kFallbackRate;
  int channels = 1;
};

AVChannelLayout layoutFor(int channels) {
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  return layout;
}

// The frame's channel layout, or the usual one for its channel count when the
// decoder leaves the order unspecified.
AVChannelLayout frameLayout(const AVFrame* frame) {
  if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
    AVChannelLayout copy;
    av_channel_layout_copy(&copy, &frame->ch_layout);
    return copy;
  }
  return layoutFor(frame->ch_layout.nb_channels);
}

// Output sample count of `seconds` at `rate`.
int64_t samplesAt(double seconds, int rate) {
  return static_cast<int64_t>(std::llround(seconds * rate));
}

// Reads one placement's stream and yields its samples at the output rate,
// addressed by position relative to the placement's origin (position 0 is
// source time sourceStart).
class PlacementReader {
 public:
  explicit PlacementReader(const AudioPlacement& placement)
      : placement_(placement), path_(placement.track.assetPath) {
    input_ = openInput(path_, true);
    const int index = placement.track.streamIndex;
    if (index < 0 || index >= static_cast<int>(input_->nb_streams) ||
        input_->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
      fail(path_, AVERROR_STREAM_NOT_FOUND);
    }
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
      if (static_cast<int>(i) != index) input_->streams[i]->discard = AVDISCARD_ALL;
    }
    stream_ = input_->streams[index];
    decoder_ = openDecoder(path_, input_.get(), index);
    packet_ = allocPacket();
    frame_ = allocFrame();
    held_ = allocFrame();
  }
  ~PlacementReader() { av_channel_layout_uninit(&in_layout_); }
  PlacementReader(const PlacementReader&) = delete;
  PlacementReader& operator=(const PlacementReader&) = delete;

  int sourceRate() const {
    return decoder_->sample_rate > 0 ? decoder_->sample_rate : stream_->codecpar->sample_rate;
  }
  int sourceChannels() const {
    int n = decoder_->ch_layout.nb_channels;
    return n > 0 ? n : stream_->codecpar->ch_layout.nb_channels;
  }

  // Fixes the output format and positions the demuxer near sourceStart.
  // `length` is the number of output samples the placement covers.
  void start(const OutputFormat& output, int64_t length) {
    output_ = output;
    length_ = length;
    const double stream_start = stream_->start_time != AV_NOPTS_VALUE
                                    ? seconds(stream_->start_time, stream_->time_base)
                                    : 0.0;
    const double target = placement_.sourceStart - kSeekPrerollSeconds;
    if (target > stream_start) {
      int64_t ts = static_cast<int64_t>(std::floor(target / av_q2d(stream_->time_base)));
      // A file that cannot seek is read from its start; the samples before the
      // target are dropped all the same.
      if (avformat_seek_file(input_.get(), stream_->index, INT64_MIN, ts, ts, 0) < 0) {
        avformat_seek_file(input_.get(), stream_->index, INT64_MIN, INT64_MIN, INT64_MIN, 0);
      }
    }
  }

  // Adds volume x the samples at positions [from, from + count) to
  // out[c][0..count). Positions must be asked for in increasing order.
  void mixInto(float* const* out, int out_channels, int64_t from, int count, float volume) {
    const int64_t until = from + count;
    discardBefore(from);
    while (bufferEnd() < until && bufferEnd() < length_) {
      if (holding_) {
        resumeAfterGap(until);
        if (holding_) break;
      } else if (finished_) {
        break;
      } else {
        decodeStep();
      }
    }
    discardBefore(from);
    const int64_t first = std::max(from, buffer_pos_);
    const int64_t last = std::min(until, bufferEnd());
    if (first >= last) return;
    const int n = static_cast<int>(last - first);
    const size_t src_offset = static_cast<size_t>(first - buffer_pos_);
    const int dst_offset = static_cast<int>(first - from);
    for (int c = 0; c < out_channels; ++c) {
      const float* src = buffer_[buffer_.size() == 1 ? 0 : c].data() + src_offset;
      float* dst = out[c] + dst_offset;
      for (int i = 0; i < n; ++i) dst[i] += volume * src[i];
    }
  }

 private:
  int64_t bufferEnd() const {
    return buffer_pos_ + static_cast<int64_t>(buffer_.empty() ? 0 : buffer_[0].size());
  }

  void discardBefore(int64_t position) {
    consumed_ = std::max(consumed_, position);
    if (buffer_.empty() || consumed_ <= buffer_pos_) return;
    const int64_t drop = std::min<int64_t>(consumed_ - buffer_pos_,
                                           static_cast<int64_t>(buffer_[0].size()));
    for (auto& channel : buffer_) channel.erase(channel.begin(), channel.begin() + drop);
    buffer_pos_ += drop;
    if (buffer_[0].empty()) buffer_pos_ = std::max(buffer_pos_, consumed_);
  }

  // Decodes until one frame has been resampled, or marks the reader finished.
  void decodeStep() {
    for (;;) {
      int r = avcodec_receive_frame(decoder_.get(), frame_.get());
      if (r == 0) {
        pushFrame(frame_.get());
        av_frame_unref(frame_.get());
        return;
      }
      if (r == AVERROR_EOF) {
        flushResampler();
        finished_ = true;
        return;
      }
      // A damaged packet is skipped, as players do; the timestamps of the
      // next good frame put the audio back in place.
      if (r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) fail(path_, r);
      if (r == AVERROR_INVALIDDATA) continue;
      if (input_done_) fail(path_, AVERROR_BUG);
      r = av_read_frame(input_.get(), packet_.get());
      if (r == AVERROR_EOF) {
        input_done_ = true;
        check(path_, avcodec_send_packet(decoder_.get(), nullptr));
        continue;
      }
      if (r < 0) fail(path_, r);
      if (packet_->stream_index != stream_->index) {
        av_packet_unref(packet_.get());
        continue;
      }
      r = avcodec_send_packet(decoder_.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (r < 0 && r != AVERROR_INVALIDDATA) fail(path_, r);
    }
  }

  void configureResampler(const AVFrame* frame) {
    AVChannelLayout in_layout = frameLayout(frame);
    const bool same = resampler_ && in_rate_ == frame->sample_rate &&
                      in_format_ == frame->format &&
                      av_channel_layout_compare(&in_layout_, &in_layout) == 0;
    if (same) {
      av_channel_layout_uninit(&in_layout);
      return;
    }
    if (resampler_) flushResampler();
    av_channel_layout_uninit(&in_layout_);
    in_layout_ = in_layout;
    in_rate_ = frame->sample_rate;
    in_format_ = frame->format;
    if (in_rate_ <= 0) fail(path_, AVERROR_INVALIDDATA);
    // A mono source stays mono here and is laid into every output channel at
    // full level when mixed; anything wider is mixed down by the resampler.
    channels_ = in_layout_.nb_channels == 1 ? 1 : output_.channels;
    AVChannelLayout out_layout = layoutFor(channels_);
    SwrContext* raw = nullptr;
    int r = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_FLTP, output_.rate,
                                &in_layout_, static_cast<AVSampleFormat>(in_format_),
                                in_rate_, 0, nullptr);
    av_channel_layout_uninit(&out_layout);
    resampler_.reset(raw);
    check(path_, r);
    check(path_, swr_init(resampler_.get()));
    if (buffer_.empty()) {
      buffer_.assign(channels_, {});
    } else if (buffer_.size() == 1 && channels_ == 2) {
      buffer_.push_back(buffer_[0]);  // pending mono samples play on both sides
    } else if (buffer_.size() == 2 && channels_ == 1) {
      for (size_t i = 0; i < buffer_[0].size(); ++i) {
        buffer_[0][i] = 0.5f * (buffer_[0][i] + buffer_[1][i]);
      }
      buffer_.pop_back();
    }
  }

  void pushFrame(AVFrame* frame) {
    if (frame->nb_samples <= 0) return;
    configureResampler(frame);
    int skip = 0;
    const int64_t pts = frame->best_effort_timestamp;
    if (!started_) {
      started_ = true;
      const double t = (pts != AV_NOPTS_VALUE ? seconds(pts, stream_->time_base)
                        : stream_->start_time != AV_NOPTS_VALUE
                            ? seconds(stream_->start_time, stream_->time_base)
                            : 0.0) - placement_.sourceStart;
      in_cursor_ = samplesAt(t, in_rate_);
      out_cursor_ = samplesAt(t, output_.rate);
    } else if (pts != AV_NOPTS_VALUE) {
      const double t = seconds(pts, stream_->time_base) - placement_.sourceStart;
      const int64_t expected = samplesAt(t, in_rate_);
      const int64_t jump = expected - in_cursor_;
      if (jump > kResyncSeconds * in_rate_) {
        // A gap in the track (a paused recording, a lost stretch): finish the
        // audio before it and keep this frame until the mix reaches its time.
        flushResampler();
        check(path_, swr_init(resampler_.get()));
        held_in_ = expected;
        held_pos_ = samplesAt(t, output_.rate);
        av_frame_move_ref(held_.get(), frame);
        holding_ = true;
        return;
      }
      if (-jump > kResyncSeconds * in_rate_) {
        if (-jump >= frame->nb_samples) return;  // already played
        skip = static_cast<int>(-jump);
      }
    }
    convertFrame(frame, skip);
  }

  // Resumes after a gap: silence up to the held frame's time (only as far as
  // `until`, so a long gap costs no memory), then the frame itself.
  void resumeAfterGap(int64_t until) {
    const int64_t target = std::min(held_pos_, until);
    if (bufferEnd() < target) {
      if (buffer_.empty() || buffer_[0].empty()) {
        buffer_pos_ = target;
      } else {
        const size_t size = static_cast<size_t>(target - buffer_pos_);
        for (auto& channel : buffer_) channel.resize(size, 0.0f);
      }
    }
    if (bufferEnd() < held_pos_) return;
    if (bufferEnd() > held_pos_ && !buffer_[0].empty()) {
      // The resampler's tail overlaps the frame's time: the frame wins.
      const int64_t keep = std::max<int64_t>(0, held_pos_ - buffer_pos_);
      for (auto& channel : buffer_) channel.resize(static_cast<size_t>(keep));
    }
    holding_ = false;
    in_cursor_ = held_in_;
    out_cursor_ = held_pos_;
    convertFrame(held_.get(), 0);
    av_frame_unref(held_.get());
  }

  // Resamples `frame` from its sample `skip` on.
  void convertFrame(const AVFrame* frame, int skip) {
    const int count = frame->nb_samples - skip;
    const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format));
    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format));
    const int in_channels = frame->ch_layout.nb_channels;
    inputs_.clear();
    for (int c = 0; c < (planar ? in_channels : 1); ++c) {
      inputs_.push_back(frame->extended_data[c] +
                        static_cast<size_t>(skip) * bytes * (planar ? 1 : in_channels));
    }
    convert(inputs_.data(), count);
    in_cursor_ += count;
  }

  void flushResampler() {
    if (resampler_) convert(nullptr, 0);
  }

  // Runs the resampler on `count` input samples (none: drain it) and appends
  // what it gives to the pending samples, dropping positions already mixed.
  void convert(const uint8_t** input, int count) {
    const int room = swr_get_out_samples(resampler_.get(), count);
    check(path_, room);
    if (room == 0) return;
    const size_t old_size = buffer_[0].size();
    uint8_t* outputs[2];
    for (int c = 0; c < channels_; ++c) {
      buffer_[c].resize(old_size + room);
      outputs[c] = reinterpret_cast<uint8_t*>(buffer_[c].data() + old_size);
    }
    int made = swr_convert(resampler_.get(), outputs, room, input, count);
    if (made < 0) {
      for (auto& channel : buffer_) channel.resize(old_size);
      fail(path_, made);
    }
    for (auto& channel : buffer_) channel.resize(old_size + made);
    if (old_size == 0) buffer_pos_ = out_cursor_;
    out_cursor_ += made;
    discardBefore(consumed_);
  }

  AudioPlacement placement_;
  std::string path_;
  InputPtr input_;
  AVStream* stream_ = nullptr;
  CodecPtr decoder_;
  PacketPtr packet_;
  FramePtr frame_;
  FramePtr held_;         // the first frame after a gap, while the gap plays
  bool holding_ = false;
  int64_t held_in_ = 0;   // its input position
  int64_t held_pos_ = 0;  // its output position
  SwrPtr resampler_;
  AVChannelLayout in_layout_ = {};
  int in_rate_ = 0;
  int in_format_ = -1;
  int channels_ = 0;
  OutputFormat output_;
  int64_t length_ = 0;
  bool input_done_ = false;
  bool finished_ = false;
  bool started_ = false;
  int64_t in_cursor_ = 0;   // input samples, relative to sourceStart
  int64_t out_cursor_ = 0;  // output position of the resampler's next sample
  int64_t consumed_ = 0;    // positions before this are mixed or dropped
  std::vector<std::vector<float>> buffer_;  // pending output samples, planar
  int64_t buffer_pos_ = 0;                  // position of buffer_[c][0]
  std::vector<const uint8_t*> inputs_;

};

// AAC in an MPEG-4 audio container, fed planar float blocks of any length.
class M4AWriter {
 public:
  M4AWriter(const std::string& path, const OutputFormat& format) : path_(path) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) fail(path_, AVERROR_ENCODER_NOT_FOUND);
    AVFormatContext* raw = nullptr;
    check(path_, avformat_alloc_output_context2(&raw, nullptr, "ipod", path_.c_str()));
    output_.reset(raw);
    encoder_.reset(avcodec_alloc_context3(codec));
    if (!encoder_) throw PlatformError(path_, "out of memory");
    encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder_->sample_rate = format.rate;
    AVChannelLayout layout = layoutFor(format.channels);
    check(path_, av_channel_layout_copy(&encoder_->ch_layout, &layout));
    encoder_->bit_rate = kBitRatePerChannel * format.channels;
    encoder_->time_base = AVRational{1, format.rate};
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) {
      encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    check(path_, avcodec_open2(encoder_.get(), codec, nullptr));

    AVStream* stream = avformat_new_stream(output_.get(), nullptr);
    if (stream == nullptr) throw PlatformError(path_, "out of memory");
    check(path_, avcodec_parameters_from_context(stream->codecpar, encoder_.get()));
    stream->time_base = encoder_->time_base;
    check(path_, avio_open(&output_->pb, path_.c_str(), AVIO_FLAG_WRITE));
    check(path_, avformat_write_header(output_.get(), nullptr));

    channels_ = format.channels;
    frame_size_ = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
    frame_ = allocFrame();
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = format.rate;
    frame_->nb_samples = frame_size_;
    check(path_, av_channel_layout_copy(&frame_->ch_layout, &layout));
    check(path_, av_frame_get_buffer(frame_.get(), 0));
    packet_ = allocPacket();
  }

  void write(float* const* planes, int count) {
    int done = 0;
    while (done < count) {
      if (filled_ == 0) check(path_, av_frame_make_writable(frame_.get()));
      const int n = std::min(count - done, frame_size_ - filled_);
      for (int c = 0; c < channels_; ++c) {
        std::memcpy(reinterpret_cast<float*>(frame_->extended_data[c]) + filled_,
                    planes[c] + done, sizeof(float) * n);
      }
      filled_ += n;
      done += n;
      if (filled_ == frame_size_) sendFrame();
    }
  }

  void finish() {
    if (filled_ > 0) sendFrame();
    check(path_, avcodec_send_frame(encoder_.get(), nullptr));
    drainPackets();
    check(path_, av_write_trailer(output_.get()));
    // The close flushes the last bytes; a full disk shows here.
    check(path_, avio_closep(&output_->pb));
  }

 private:
  void sendFrame() {
    frame_->nb_samples = filled_;
    frame_->pts = next_pts_;
    next_pts_ += filled_;
    check(path_, avcodec_send_frame(encoder_.get(), frame_.get()));
    filled_ = 0;
    drainPackets();
  }

  void drainPackets() {
    for (;;) {
      int r = avcodec_receive_packet(encoder_.get(), packet_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      check(path_, r);
      packet_->stream_index = 0;
      av_packet_rescale_ts(packet_.get(), encoder_->time_base, output_->streams[0]->time_base);
      check(path_, av_interleaved_write_frame(output_.get(), packet_.get()));
    }
  }

  std::string path_;
  OutputPtr output_;
  CodecPtr encoder_;
  FramePtr frame_;
  PacketPtr packet_;
  int channels_ = 1;
  int frame_size_ = 1024;
  int filled_ = 0;
  int64_t next_pts_ = 0;
};

// The smallest rate the AAC encoder supports at or above `rate`, never above
// kMaxOutputRate.
int aacRate(int rate) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  int best = 0;
  int below = 0;
  if (codec != nullptr && codec->supported_samplerates != nullptr) {
    for (const int* r = codec->supported_samplerates; *r != 0; ++r) {
      if (*r > kMaxOutputRate) continue;
      if (*r >= rate && (best == 0 || *r < best)) best = *r;
      if (*r > below) below = *r;
    }
  }
  if (best != 0) return best;
  return below != 0 ? below : kFallbackRate;
}

struct ActivePlacement {
  std::unique_ptr<PlacementReader> reader;
  int64_t first = 0;  // output sample of position 0
  int64_t begin = 0;  // output samples covered: [begin, end)
  int64_t end = 0;
  float volume = 1;
};

}  // namespace

void encodeM4A(const AudioComposition& composition, const std::string& output_path,
               const ProgressCallback& progress) {
  silenceLogs();
  const double duration = std::isfinite(composition.durationSeconds)
                              ? std::max(0.0, composition.durationSeconds)
                              : 0.0;

  // Open every source first: the output format follows what they hold.
  std::vector<ActivePlacement> active;
  int max_rate = 0;
  int max_channels = 0;
  for (const AudioPlacement& placement : composition.placements) {
    if (!(placement.duration > 0) || !(placement.at < duration)) continue;
    ActivePlacement a;
    a.reader = std::make_unique<PlacementReader>(placement);
    a.volume = placement.volume;
    max_rate = std::max(max_rate, a.reader->sourceRate());
    max_channels = std::max(max_channels, a.reader->sourceChannels());
    active.push_back(std::move(a));
  }
  OutputFormat format;
  format.rate = max_rate > 0 ? aacRate(max_rate) : kFallbackRate;
  format.channels = max_channels >= 2 ? 2 : 1;

  const int64_t total = samplesAt(duration, format.rate);
  size_t index = 0;
  for (const AudioPlacement& placement : composition.placements) {
    if (!(placement.duration > 0) || !(placement.at < duration)) continue;
    ActivePlacement& a = active[index++];
    a.first = samplesAt(placement.at, format.rate);
    const int64_t last = samplesAt(placement.at + placement.duration, format.rate);
    a.begin = std::max<int64_t>(0, a.first);
    a.end = std::min(total, last);
    a.reader->start(format, last - a.first);
  }

  M4AWriter writer(output_path, format);
  std::vector<std::vector<float>> mix(format.channels, std::vector<float>(kBlockFrames));
  std::vector<float*> planes;
  for (auto& channel : mix) planes.push_back(channel.data());

  for (int64_t block = 0; block < total; block += kBlockFrames) {
    const int count = static_cast<int>(std::min<int64_t>(kBlockFrames, total - block));
    for (auto& channel : mix) std::fill(channel.begin(), channel.begin() + count, 0.0f);
    for (ActivePlacement& a : active) {
      const int64_t from = std::max(block, a.begin);
      const int64_t until = std::min(block + count, a.end);
      if (from >= until) continue;
      float* at[2] = {};
      for (int c = 0; c < format.channels; ++c) at[c] = planes[c] + (from - block);
      a.reader->mixInto(at, format.channels, from - a.first,
                        static_cast<int>(until - from), a.volume);
      // A finished placement releases its file and decoder at once.
      if (until == a.end) a.reader.reset();
    }
    writer.write(planes.data(), count);
    if (progress) progress(static_cast<double>(block + count) / static_cast<double>(total));
  }
  writer.finish();
  if (progress) progress(1.0);
}

}  // namespace colloquo::ffmpeg
