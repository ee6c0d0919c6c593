#include "media/ffmpeg_placement_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "media/ffmpeg_own_file_demuxer.h"

namespace colloquo::ffmpeg {
namespace {

// Decoding starts this long before a seek target, so the decoder's overlap
// has settled by the first sample that is kept.
constexpr double kSeekPrerollSeconds = 0.5;
// Timestamp jumps larger than this are honoured (silence for a gap, samples
// dropped for an overlap); smaller ones are rounding and are ignored.
constexpr double kResyncSeconds = 0.02;

std::string missingStream() { return errorText(AVERROR_STREAM_NOT_FOUND); }

}  // namespace

int64_t samplesAt(double seconds, int rate) {
  return static_cast<int64_t>(std::llround(seconds * rate));
}

PlacementReader::PlacementReader(const AudioPlacement& placement,
                                 std::shared_ptr<Demuxer> demuxer)
    : placement_(placement),
      path_(placement.track.assetPath),
      decoder_(demuxer ? std::move(demuxer) : std::make_shared<OwnFileDemuxer>(path_),
               placement.track.streamIndex, AVMEDIA_TYPE_AUDIO, false, missingStream()) {
  frame_ = allocFrame();
  held_ = allocFrame();
  sink_ = [this](const uint8_t* const* planes, int count) { append(planes, count); };
}

SourceFormat PlacementReader::sourceFormat(const AudioPlacement& placement,
                                           AVFormatContext* input) {
  const int index = placement.track.streamIndex;
  const CodecPtr codec = openStreamDecoder(placement.track.assetPath, input, index,
                                           AVMEDIA_TYPE_AUDIO, false, missingStream());
  const AVCodecParameters* header = input->streams[index]->codecpar;
  SourceFormat format;
  format.rate = codec->sample_rate > 0 ? codec->sample_rate : header->sample_rate;
  format.channels = codec->ch_layout.nb_channels > 0 ? codec->ch_layout.nb_channels
                                                     : header->ch_layout.nb_channels;
  return format;
}

double PlacementReader::start(const OutputFormat& output, int64_t length, int64_t from) {
  output_ = output;
  length_ = length;
  resampler_ = std::make_unique<Resampler>(path_, AV_SAMPLE_FMT_FLTP, output.rate,
                                           output.channels, true);
  const double stream_start = seconds(decoder_.startTicks(), decoder_.stream()->time_base);
  const double target = placement_.sourceStart + static_cast<double>(from) / output.rate -
                        kSeekPrerollSeconds;
  return target > stream_start ? target : std::numeric_limits<double>::quiet_NaN();
}

void PlacementReader::seekTo(double target) {
  const AVRational time_base = decoder_.stream()->time_base;
  const auto ticks = static_cast<int64_t>(std::floor(target / av_q2d(time_base)));
  // A file that cannot seek is read from its start; the samples before the
  // target are dropped all the same.
  if (!decoder_.seek(ticks)) decoder_.rewind();
}

void PlacementReader::mixInto(float* const* out, int out_channels, int64_t from, int count,
                              float volume) {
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

int64_t PlacementReader::bufferEnd() const {
  return buffer_pos_ + static_cast<int64_t>(buffer_.empty() ? 0 : buffer_[0].size());
}

void PlacementReader::discardBefore(int64_t position) {
  consumed_ = std::max(consumed_, position);
  if (buffer_.empty() || consumed_ <= buffer_pos_) return;
  const int64_t drop =
      std::min<int64_t>(consumed_ - buffer_pos_, static_cast<int64_t>(buffer_[0].size()));
  for (auto& channel : buffer_) channel.erase(channel.begin(), channel.begin() + drop);
  buffer_pos_ += drop;
  if (buffer_[0].empty()) buffer_pos_ = std::max(buffer_pos_, consumed_);
}

// Decodes until one frame has been resampled, or marks the reader finished.
void PlacementReader::decodeStep() {
  if (decoder_.next(frame_.get())) {
    pushFrame(frame_.get());
    av_frame_unref(frame_.get());
    return;
  }
  resampler_->drain(sink_);
  finished_ = true;
}

// Pending samples follow the resampler's channel count: mono ones play on
// both sides, stereo ones are folded to one.
void PlacementReader::matchChannels() {
  const size_t channels = static_cast<size_t>(resampler_->outputChannels());
  if (buffer_.empty()) {
    buffer_.assign(channels, {});
  } else if (buffer_.size() == 1 && channels == 2) {
    buffer_.push_back(buffer_[0]);
  } else if (buffer_.size() == 2 && channels == 1) {
    for (size_t i = 0; i < buffer_[0].size(); ++i) {
      buffer_[0][i] = 0.5f * (buffer_[0][i] + buffer_[1][i]);
    }
    buffer_.pop_back();
  }
}

void PlacementReader::pushFrame(AVFrame* frame) {
  if (frame->nb_samples <= 0) return;
  if (resampler_->prepare(frame, sink_)) matchChannels();
  const int in_rate = resampler_->inputRate();
  const AVRational time_base = decoder_.stream()->time_base;
  int skip = 0;
  const int64_t pts = frame->best_effort_timestamp;
  if (!started_) {
    started_ = true;
    const double t = (pts != AV_NOPTS_VALUE ? seconds(pts, time_base)
                                            : seconds(decoder_.startTicks(), time_base)) -
                     placement_.sourceStart;
    in_cursor_ = samplesAt(t, in_rate);
    out_cursor_ = samplesAt(t, output_.rate);
  } else if (pts != AV_NOPTS_VALUE) {
    const double t = seconds(pts, time_base) - placement_.sourceStart;
    const int64_t expected = samplesAt(t, in_rate);
    const int64_t jump = expected - in_cursor_;
    if (jump > kResyncSeconds * in_rate) {
      // A gap in the track (a paused recording, a lost stretch): finish the
      // audio before it and keep this frame until the mix reaches its time.
      resampler_->drain(sink_);
      held_in_ = expected;
      held_pos_ = samplesAt(t, output_.rate);
      av_frame_move_ref(held_.get(), frame);
      holding_ = true;
      return;
    }
    if (-jump > kResyncSeconds * in_rate) {
      if (-jump >= frame->nb_samples) return;  // already played
      skip = static_cast<int>(-jump);
    }
  }
  convertFrame(frame, skip);
}

// Resumes after a gap: silence up to the held frame's time (only as far as
// `until`, so a long gap costs no memory), then the frame itself.
void PlacementReader::resumeAfterGap(int64_t until) {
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

void PlacementReader::convertFrame(const AVFrame* frame, int skip) {
  resampler_->convert(frame, skip, sink_);
  in_cursor_ += frame->nb_samples - skip;
}

// Appends resampled samples, dropping positions already mixed.
void PlacementReader::append(const uint8_t* const* planes, int count) {
  if (buffer_.empty()) matchChannels();
  const size_t old_size = buffer_[0].size();
  for (size_t c = 0; c < buffer_.size(); ++c) {
    const auto* samples = reinterpret_cast<const float*>(planes[c]);
    buffer_[c].insert(buffer_[c].end(), samples, samples + count);
  }
  if (old_size == 0) buffer_pos_ = out_cursor_;
  out_cursor_ += count;
  discardBefore(consumed_);
}

}  // namespace colloquo::ffmpeg
