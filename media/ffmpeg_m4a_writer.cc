/*
 * Turns planar float samples into AAC packets and writes such packets to an MPEG-4 file.
 * AacEncoder gathers samples in one reused frame, sends it when full and passes the resulting
 * packets to the caller's sink, from where they can go to M4AMuxer::write. Both classes need
 * finish() after the last write: it flushes the encoder, and in the muxer it completes and closes
 * the file. FFmpeg's error codes go through check() together with the path.
 */
#include "media/ffmpeg_m4a_writer.h"

#include <algorithm>
#include <cstring>

#include "media/ffmpeg_resampler.h"

namespace colloquo::ffmpeg {
namespace {

// The output never goes above this rate: more costs bits without being heard.
constexpr int kMaxOutputRate = 48000;
constexpr int kFallbackRate = 48000;
constexpr int64_t kBitRatePerChannel = 80000;

// Null if FFmpeg was built without this encoder; aacRate then uses its fallback and the AacEncoder
// constructor fails.
const AVCodec* aacCodec() { return avcodec_find_encoder_by_name("aac"); }

}  // namespace

int aacRate(int rate) {
  const AVCodec* codec = aacCodec();
  int best = 0;
  int below = 0;
  if (codec != nullptr && codec->supported_samplerates != nullptr) {
    // The list ends with 0 and is read in full, so its order does not matter. With the usual AAC
    // rates 30000 gives 32000, while 96000 finds nothing high enough under the cap and takes the
    // highest rate below it, 48000.
    for (const int* r = codec->supported_samplerates; *r != 0; ++r) {
      if (*r > kMaxOutputRate) continue;
      if (*r >= rate && (best == 0 || *r < best)) best = *r;
      if (*r > below) below = *r;
    }
  }
  if (best != 0) return best;
  return below != 0 ? below : kFallbackRate;
}

AacEncoder::AacEncoder(const std::string& path, const OutputFormat& format, int64_t first)
    : path_(path), channels_(format.channels), next_pts_(first) {
  const AVCodec* codec = aacCodec();
  if (codec == nullptr) fail(path_, AVERROR_ENCODER_NOT_FOUND);
  encoder_.reset(avcodec_alloc_context3(codec));
  if (!encoder_) throw PlatformError(path_, "out of memory");
  encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  encoder_->sample_rate = format.rate;
  const ChannelLayout layout = ChannelLayout::standard(format.channels);
  layout.copyTo(&encoder_->ch_layout);
  encoder_->bit_rate = kBitRatePerChannel * format.channels;
  encoder_->time_base = AVRational{1, format.rate};
  // MPEG-4 files keep the decoder configuration in the header.
  encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(path_, avcodec_open2(encoder_.get(), codec, nullptr));

  frame_size_ = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
  frame_ = allocFrame();
  frame_->format = AV_SAMPLE_FMT_FLTP;
  frame_->sample_rate = format.rate;
  frame_->nb_samples = frame_size_;
  layout.copyTo(&frame_->ch_layout);
  // Allocates by the format, sample count and layout set above, so those must come first.
  check(path_, av_frame_get_buffer(frame_.get(), 0));
  packet_ = allocPacket();
}

void AacEncoder::write(const float* const* planes, int count, const PacketSink& sink) {
  int done = 0;
  while (done < count) {
    // The encoder may still hold the buffer of the frame sent last; this gives the frame a buffer
    // of its own before new samples overwrite it. A partly filled frame has not been sent, so it
    // needs no check.
    if (filled_ == 0) check(path_, av_frame_make_writable(frame_.get()));
    // With frames of 1024, writing 1500 samples to an empty frame sends 1024 and leaves 476 for
    // the next call.
    const int n = std::min(count - done, frame_size_ - filled_);
    for (int c = 0; c < channels_; ++c) {
      std::memcpy(reinterpret_cast<float*>(frame_->extended_data[c]) + filled_, planes[c] + done,
                  sizeof(float) * n);
    }
    filled_ += n;
    done += n;
    if (filled_ == frame_size_) sendFrame(sink);
  }
}

void AacEncoder::finish(const PacketSink& sink) {
  if (filled_ > 0) sendFrame(sink);
  // A null frame marks the end of input and makes the encoder release the packets it held back; it
  // accepts no samples afterwards.
  check(path_, avcodec_send_frame(encoder_.get(), nullptr));
  drain(sink);
}

void AacEncoder::sendFrame(const PacketSink& sink) {
  frame_->nb_samples = filled_;
  // Time stamps count samples: starting at 0 with full frames of 1024 they run 0, 1024, 2048.
  frame_->pts = next_pts_;
  next_pts_ += filled_;
  check(path_, avcodec_send_frame(encoder_.get(), frame_.get()));
  filled_ = 0;
  drain(sink);
}

void AacEncoder::drain(const PacketSink& sink) {
  for (;;) {
    const int r = avcodec_receive_packet(encoder_.get(), packet_.get());
    // Both codes are normal ends: the encoder wants more input, or it is fully flushed.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    check(path_, r);
    sink(packet_.get());
    // Does no harm when the sink has moved the reference out, as the packet is then already blank.
    av_packet_unref(packet_.get());
  }
}

M4AMuxer::M4AMuxer(const std::string& path, const AVCodecContext* encoder)
    : path_(path), time_base_(encoder->time_base) {
  AVFormatContext* raw = nullptr;
  check(path_, avformat_alloc_output_context2(&raw, nullptr, "ipod", path_.c_str()));
  output_.reset(raw);
  AVStream* stream = avformat_new_stream(output_.get(), nullptr);
  if (stream == nullptr) throw PlatformError(path_, "out of memory");
  check(path_, avcodec_parameters_from_context(stream->codecpar, encoder));
  stream->time_base = encoder->time_base;
  check(path_, avio_open(&output_->pb, path_.c_str(), AVIO_FLAG_WRITE));
  check(path_, avformat_write_header(output_.get(), nullptr));
}

void M4AMuxer::write(AVPacket* packet) {
  packet->stream_index = 0;
  // Writing the header may change the stream's time base, so it is read from the stream here and
  // not assumed equal to the encoder's.
  av_packet_rescale_ts(packet, time_base_, output_->streams[0]->time_base);
  // Takes over the packet's reference and leaves the caller's packet blank.
  check(path_, av_interleaved_write_frame(output_.get(), packet));
}

void M4AMuxer::finish() {
  // The trailer still writes through pb, so closing must come second.
  check(path_, av_write_trailer(output_.get()));
  check(path_, avio_closep(&output_->pb));
}

}  // namespace colloquo::ffmpeg
