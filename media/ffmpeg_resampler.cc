/*
 * Converts decoded frames to one sample format and rate with libswresample and passes the result
 * to a sink. A frame goes through prepare before convert, since prepare builds the converter for
 * that frame's format; drain pushes out the samples still held inside. All three produce output
 * through run, which reuses one set of buffers.
 */
#include "media/ffmpeg_resampler.h"

#include <algorithm>
#include <utility>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace colloquo::ffmpeg {

ChannelLayout ChannelLayout::standard(int channels) {
  ChannelLayout layout;
  // A count of zero or less becomes mono.
  av_channel_layout_default(&layout.layout_, std::max(1, channels));
  return layout;
}

ChannelLayout ChannelLayout::of(const AVFrame* frame) {
  // Such a frame carries at most a channel count, so the usual layout for that count is assumed:
  // two channels become stereo.
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0) {
    return standard(frame->ch_layout.nb_channels);
  }
  ChannelLayout layout;
  if (av_channel_layout_copy(&layout.layout_, &frame->ch_layout) < 0) {
    throw PlatformError("media", "out of memory");
  }
  return layout;
}

ChannelLayout::ChannelLayout(const ChannelLayout& other) { other.copyTo(&layout_); }

ChannelLayout& ChannelLayout::operator=(const ChannelLayout& other) {
  // Copying releases the target's old layout first, so copying onto itself would lose it.
  if (this != &other) other.copyTo(&layout_);
  return *this;
}

void ChannelLayout::copyTo(AVChannelLayout* target) const {
  if (av_channel_layout_copy(target, &layout_) < 0) throw PlatformError("media", "out of memory");
}

Resampler::Resampler(std::string path, AVSampleFormat format, int rate, int channels,
                     bool keep_mono)
    : path_(std::move(path)), format_(format), rate_(rate), channels_(channels),
      keep_mono_(keep_mono) {}

bool Resampler::prepare(const AVFrame* frame, const Sink& sink) {
  ChannelLayout layout = ChannelLayout::of(frame);
  if (context_ && in_rate_ == frame->sample_rate && in_format_ == frame->format &&
      in_layout_ == layout) {
    return false;
  }
  // The old converter's tail must go out before the reset, while out_channels_ still describes its
  // output.
  if (context_) run(nullptr, 0, sink);
  context_.reset();
  if (frame->sample_rate <= 0) fail(path_, AVERROR_INVALIDDATA);
  in_layout_ = layout;
  in_rate_ = frame->sample_rate;
  in_format_ = frame->format;
  // With keep_mono_ and two output channels, a mono source yields one channel and a 5.1 source
  // two. Callers learn of a change from the true result.
  out_channels_ = keep_mono_ && layout.channels() == 1 ? 1 : channels_;
  ChannelLayout out_layout = ChannelLayout::standard(out_channels_);
  SwrContext* raw = nullptr;
  // FFmpeg only reads the layouts it is given here.
  int r = swr_alloc_set_opts2(&raw, const_cast<AVChannelLayout*>(out_layout.get()), format_,
                              rate_, const_cast<AVChannelLayout*>(in_layout_.get()),
                              static_cast<AVSampleFormat>(in_format_), in_rate_, 0, nullptr);
  SwrPtr context(raw);
  check(path_, r);
  check(path_, swr_init(context.get()));
  context_ = std::move(context);
  return true;
}

void Resampler::convert(const AVFrame* frame, int skip, const Sink& sink) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int bytes = av_get_bytes_per_sample(format);
  const bool planar = av_sample_fmt_is_planar(format);
  const int channels = frame->ch_layout.nb_channels;
  inputs_.clear();
  for (int c = 0; c < (planar ? channels : 1); ++c) {
    // Skipping 100 samples of interleaved 16-bit stereo moves 100 x 2 x 2 = 400 bytes; planar data
    // moves by one channel's samples in each plane.
    inputs_.push_back(frame->extended_data[c] +
                      static_cast<size_t>(skip) * bytes * (planar ? 1 : channels));
  }
  run(inputs_.data(), frame->nb_samples - skip, sink);
}

void Resampler::drain(const Sink& sink) {
  if (!context_) return;
  run(nullptr, 0, sink);
  // Restarting lets convert be called again without prepare, as PlacementReader does for the frame
  // it holds across a gap.
  check(path_, swr_init(context_.get()));
}

void Resampler::run(const uint8_t** input, int count, const Sink& sink) {
  // This is an upper bound that includes samples held from earlier calls; the real count comes
  // from swr_convert.
  const int room = check(path_, swr_get_out_samples(context_.get(), count));
  if (room == 0) return;
  const bool planar = av_sample_fmt_is_planar(format_);
  const int plane_count = planar ? out_channels_ : 1;
  const size_t plane_bytes = static_cast<size_t>(room) * av_get_bytes_per_sample(format_) *
                             (planar ? 1 : out_channels_);
  planes_.resize(plane_count);
  uint8_t* outputs[AV_NUM_DATA_POINTERS] = {};
  for (int c = 0; c < plane_count; ++c) {
    if (planes_[c].size() < plane_bytes) planes_[c].resize(plane_bytes);
    outputs[c] = planes_[c].data();
  }
  const int made = check(path_, swr_convert(context_.get(), outputs, room, input, count));
  // The pointers lead into planes_, which the next run overwrites, so the sink must use or copy
  // the samples before it returns.
  if (made > 0) sink(outputs, made);
}

}  // namespace colloquo::ffmpeg
