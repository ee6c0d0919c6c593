// Speech-ready PCM: the first audio stream of a file decoded and resampled to
// 16 kHz mono signed 16-bit, streamed to a sink in bounded chunks.
#include <algorithm>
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

int firstAudioStream(AVFormatContext* input) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
        !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

void decodeSpeechPCM(const std::string& path, const PCMSink& sink) {
  int stream_index = -1;
  {
    InputPtr input = openInput(path, false);
    stream_index = firstAudioStream(input.get());
  }
  if (stream_index < 0) throw PlatformError(path, "no audio track to decode");
  StreamDecoder decoder(path, stream_index, AVMEDIA_TYPE_AUDIO, false, "no audio track to decode");
  // Encoders pad the last frame (AAC to 1024 samples); the container's
  // duration says where the sound really ends.
  const AVStream* stream = decoder.stream();
  int64_t remaining = -1;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    remaining = av_rescale_q(stream->duration, stream->time_base, AVRational{1, kSpeechRate});
  }
  Resampler resampler(path, AV_SAMPLE_FMT_S16, kSpeechRate, 1, false);
  bool stopped = false;
  // Hands samples on in chunks of at most kMaxChunkSamples, never past the
  // stated end, until the sink asks to stop.
  const Resampler::Sink deliver = [&](const uint8_t* const* planes, int count) {
    if (stopped) return;
    size_t available = static_cast<size_t>(count);
    if (remaining >= 0) {
      available = std::min(available, static_cast<size_t>(remaining));
      remaining -= static_cast<int64_t>(available);
    }
    const auto* samples = reinterpret_cast<const int16_t*>(planes[0]);
    for (size_t offset = 0; offset < available && !stopped;) {
      const size_t n = std::min(kMaxChunkSamples, available - offset);
      stopped = !sink(samples + offset, n);
      offset += n;
    }
  };
  FramePtr frame = allocFrame();
  while (!stopped && decoder.next(frame.get())) {
    if (frame->nb_samples <= 0) continue;
    resampler.prepare(frame.get(), deliver);
    if (!stopped) resampler.convert(frame.get(), 0, deliver);
  }
  if (!stopped) resampler.drain(deliver);
}

}  // namespace colloquo::ffmpeg
