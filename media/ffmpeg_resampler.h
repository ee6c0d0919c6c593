// Private to media/: the one owner of channel layouts and of sample-rate and
// format conversion for decoded audio.
#ifndef COLLOQUO_MEDIA_FFMPEG_RESAMPLER_H_
#define COLLOQUO_MEDIA_FFMPEG_RESAMPLER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/ffmpeg_common.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace colloquo::ffmpeg {

// An AVChannelLayout with value semantics; copies are checked.
class ChannelLayout {
 public:
  ChannelLayout() = default;  // no channels
  // The usual layout for `channels` (at least one).
  static ChannelLayout standard(int channels);
  // The frame's layout, or the usual one for its channel count when the
  // decoder leaves the order unspecified.
  static ChannelLayout of(const AVFrame* frame);

  ChannelLayout(const ChannelLayout& other);
  ChannelLayout& operator=(const ChannelLayout& other);
  ~ChannelLayout() { av_channel_layout_uninit(&layout_); }

  const AVChannelLayout* get() const { return &layout_; }
  int channels() const { return layout_.nb_channels; }
  bool operator==(const ChannelLayout& other) const {
    return av_channel_layout_compare(&layout_, &other.layout_) == 0;
  }
  // Copies this layout into `target`, which must be initialised or zeroed.
  void copyTo(AVChannelLayout* target) const;

 private:
  AVChannelLayout layout_{};
};

// Converts decoded audio frames to one output format. It sets itself up from
// the first frame and again whenever the input rate, format or layout
// changes, draining what the old set-up still holds first. Not thread-safe.
class Resampler {
 public:
  // Receives `count` converted samples per output channel (`planes` has one
  // plane per channel for planar formats, one interleaved plane otherwise).
  using Sink = std::function<void(const uint8_t* const* planes, int count)>;

  // `channels` is the output channel count; with `keep_mono` a mono input
  // stays mono (the caller spreads it), anything wider is mixed to
  // `channels`.
  Resampler(std::string path, AVSampleFormat format, int rate, int channels, bool keep_mono);

  // Makes the set-up fit `frame`, draining the old one into `sink`. True
  // when a new set-up was made (the output channel count may have changed).
  bool prepare(const AVFrame* frame, const Sink& sink);
  // Converts `frame` from its sample `skip` on; prepare() must have been
  // called for it.
  void convert(const AVFrame* frame, int skip, const Sink& sink);
  // Hands on what the filter still holds and starts afresh for the next
  // input (a gap in the track: the audio before it is finished).
  void drain(const Sink& sink);

  bool ready() const { return context_ != nullptr; }
  int inputRate() const { return in_rate_; }
  int outputChannels() const { return out_channels_; }

 private:
  void run(const uint8_t** input, int count, const Sink& sink);

  std::string path_;
  AVSampleFormat format_;
  int rate_;
  int channels_;
  bool keep_mono_;
  SwrPtr context_;
  ChannelLayout in_layout_;
  int in_rate_ = 0;
  int in_format_ = -1;
  int out_channels_ = 0;
  std::vector<std::vector<uint8_t>> planes_;
  std::vector<const uint8_t*> inputs_;
};

}  // namespace colloquo::ffmpeg

#endif  // COLLOQUO_MEDIA_FFMPEG_RESAMPLER_H_
