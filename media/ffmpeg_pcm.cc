// Speech-ready PCM: an audio stream decoded and resampled to 16 kHz mono
// signed 16-bit, streamed to a sink in bounded chunks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "media/ffmpeg_common.h"
#include "media/ffmpeg_internal.h"
#include "media/ffmpeg_resampler.h"
#include "media/ffmpeg_stream_decoder.h"

namespace colloquo::ffmpeg {
namespace {

constexpr int kSpeechRate = 16000;
// The sink never sees more than this many samples at once.
constexpr size_t kMaxChunkSamples = 8192;
// Decoding restarts this long before a range so the decoder has settled
// (AAC needs the frame before) by the range's first sample.
constexpr double kSeekMarginSeconds = 1.0;
constexpr const char* kNoAudio = "no audio track to decode";

int firstAudioStream(AVFormatContext* input) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
        !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return static_cast<int>(i);
  }
  return -1;
}

// Places converted samples on the 16 kHz time line of the file and hands on
// those inside the window [first, first + length): the first frame fixes
// where the output stands; a track that starts inside the window is
// preceded by silence.
class SpeechWindow {
 public:
  // With `first` unset the window starts at the first decoded sample;
  // a negative `length` means no limit.
  SpeechWindow(const PCMSink& sink, AVRational time_base, std::optional<int64_t> first,
               int64_t length)
      : sink_(sink), time_base_(time_base), first_(first), length_(length) {}

  bool done() const { return stopped_; }

  void start(const AVFrame* frame) {
    if (started_) return;
    started_ = true;
    const int64_t pts = frame->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE && time_base_.den > 0) {
      position_ = av_rescale_q(pts, time_base_, AVRational{1, kSpeechRate});
    }
    if (!first_) first_ = position_;
    delivered_ = *first_;
    end_ = length_ < 0 ? INT64_MAX : *first_ + length_;
  }

  // Takes `count` converted samples that follow the previous ones.
  void take(const int16_t* samples, int64_t count) {
    if (stopped_) return;
    const int64_t from = position_;
    position_ += count;
    if (!sent_any_ && from > delivered_ && !padTo(std::min(from, end_))) return;
    const int64_t begin = std::max(from, delivered_);
    const int64_t stop = std::min(position_, end_);
    if (begin < stop) {
      if (!send(samples + (begin - from), static_cast<size_t>(stop - begin))) return;
      delivered_ = stop;
    }
    // A full window needs no more decoding.
    if (delivered_ >= end_) stopped_ = true;
  }

 private:
  bool padTo(int64_t target) {
    std::vector<int16_t> silence(std::min<int64_t>(kMaxChunkSamples, target - delivered_), 0);
    while (delivered_ < target) {
      const auto n = static_cast<size_t>(std::min<int64_t>(silence.size(), target - delivered_));
      if (!send(silence.data(), n)) return false;
      delivered_ += static_cast<int64_t>(n);
    }
    return true;
  }

  bool send(const int16_t* samples, size_t count) {
    sent_any_ = true;
    for (size_t offset = 0; offset < count;) {
      const size_t n = std::min(kMaxChunkSamples, count - offset);
      if (!sink_(samples + offset, n)) {
        stopped_ = true;
        return false;
      }
      offset += n;
    }
    return true;
  }

  const PCMSink& sink_;
  AVRational time_base_;  // of the decoded frames' timestamps
  std::optional<int64_t> first_;
  int64_t length_;
  int64_t end_ = INT64_MAX;
  bool started_ = false;
  int64_t position_ = 0;   // 16 kHz position of the next converted sample
  int64_t delivered_ = 0;  // position of the next sample the sink gets
  bool sent_any_ = false;
  bool stopped_ = false;
};

// Decodes from where `decoder` stands into `window` until the stream ends or
// the window is full.
void decodeInto(StreamDecoder& decoder, SpeechWindow& window) {
  Resampler resampler(decoder.path(), AV_SAMPLE_FMT_S16, kSpeechRate, 1, false);
  const Resampler::Sink take = [&](const uint8_t* const* planes, int count) {
    window.take(reinterpret_cast<const int16_t*>(planes[0]), count);
  };
  FramePtr frame = allocFrame();
  while (!window.done() && decoder.next(frame.get())) {
    window.start(frame.get());
    resampler.prepare(frame.get(), take);
    if (!window.done()) resampler.convert(frame.get(), 0, take);
  }
  if (!window.done() && resampler.ready()) resampler.drain(take);
}

}  // namespace

void decodeSpeechPCM(const std::string& path, const PCMSink& sink) {
  int stream_index = -1;
  {
    InputPtr input = openInput(path, false);
    stream_index = firstAudioStream(input.get());
  }
  if (stream_index < 0) throw PlatformError(path, kNoAudio);
  StreamDecoder decoder(path, stream_index, AVMEDIA_TYPE_AUDIO, false, kNoAudio);
  // Encoders pad the last frame (AAC to 1024 samples); the container's
  // duration says where the sound really ends.
  const AVStream* stream = decoder.stream();
  int64_t limit = -1;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    limit = av_rescale_q(stream->duration, stream->time_base, AVRational{1, kSpeechRate});
  }
  SpeechWindow window(sink, stream->time_base, std::nullopt, limit);
  decodeInto(decoder, window);
}

void decodeSpeechRange(const MediaTrack& track, const TimeRange& range, const PCMSink& sink) {
  if (!(range.duration > 0) || !std::isfinite(range.start) || !std::isfinite(range.duration))
    return;
  StreamDecoder decoder(track.assetPath, track.streamIndex, AVMEDIA_TYPE_AUDIO, false, kNoAudio);
  const int64_t first = std::llround(range.start * kSpeechRate);
  const int64_t length = std::llround(range.end() * kSpeechRate) - first;
  const AVStream* stream = decoder.stream();
  SpeechWindow window(sink, stream->time_base, first, length);
  const double seek_to = range.start - kSeekMarginSeconds;
  if (seek_to > track.timeRange.start) {
    const int64_t target = av_rescale_q(std::llround(seek_to * AV_TIME_BASE), AV_TIME_BASE_Q,
                                        stream->time_base);
    // A file that cannot seek is read from its start; the samples before the
    // range are dropped by position all the same.
    if (!decoder.seek(target)) decoder.rewind();
  }
  decodeInto(decoder, window);
}

}  // namespace colloquo::ffmpeg
