// Private to media/: one placement of an AudioComposition, read from its file
// and delivered at the output rate by position on the placement's own time
// line. A decoded sample's place comes from its presentation timestamp: a
// track that starts 12 s into its file is heard 12 s after the placement's
// origin; gaps in the timestamps become silence and overlaps are dropped.
#ifndef COLLOQUO_MEDIA_FFMPEG_PLACEMENT_READER_H_
#define COLLOQUO_MEDIA_FFMPEG_PLACEMENT_READER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/ffmpeg_common.h"
#include "media/ffmpeg_m4a_writer.h"
#include "media/ffmpeg_resampler.h"
#include "media/ffmpeg_stream_decoder.h"
#include "media/media_framework.h"

namespace colloquo::ffmpeg {

// Output sample count of `seconds` at `rate`.
int64_t samplesAt(double seconds, int rate);

// What a placement's stream decodes to: 0 where its decoder does not say.
struct SourceFormat {
  int rate = 0;
  int channels = 0;
};

// Position 0 is source time sourceStart. Not thread-safe; each reader owns
// its decoder, and reads through a demuxer that other readers on the same
// thread may share (SourceFiles decides which).
class PlacementReader {
 public:
  // Reads through `demuxer` when given, otherwise opens the file itself.
  explicit PlacementReader(const AudioPlacement& placement,
                           std::shared_ptr<Demuxer> demuxer = nullptr);

  // The format `placement`'s stream decodes to, read from `input`, its file
  // opened as a demuxer opens it. Fails as the constructor does.
  static SourceFormat sourceFormat(const AudioPlacement& placement, AVFormatContext* input);

  // Fixes the output format; `length` is the number of output samples the
  // placement covers. Returns the source time from which decoding must run
  // so that position `from` is right, or NaN when that is the stream's start.
  double start(const OutputFormat& output, int64_t length, int64_t from);
  // Positions the (possibly shared) demuxer at source time `seconds`.
  void seekTo(double seconds);

  // Adds volume x the samples at positions [from, from + count) to
  // out[c][0..count). Positions must be asked for in increasing order.
  void mixInto(float* const* out, int out_channels, int64_t from, int count, float volume);

 private:
  int64_t bufferEnd() const;
  void discardBefore(int64_t position);
  void decodeStep();
  void pushFrame(AVFrame* frame);
  void resumeAfterGap(int64_t until);
  void convertFrame(const AVFrame* frame, int skip);
  void append(const uint8_t* const* planes, int count);
  void matchChannels();

  AudioPlacement placement_;
  std::string path_;
  StreamDecoder decoder_;
  FramePtr frame_;
  FramePtr held_;         // the first frame after a gap, while the gap plays
  bool holding_ = false;
  int64_t held_in_ = 0;   // its input position
  int64_t held_pos_ = 0;  // its output position
  std::unique_ptr<Resampler> resampler_;
  Resampler::Sink sink_;
  OutputFormat output_;
  int64_t length_ = 0;
  bool finished_ = false;
  bool started_ = false;
  int64_t in_cursor_ = 0;   // input samples, relative to sourceStart
  int64_t out_cursor_ = 0;  // output position of the resampler's next sample
  int64_t consumed_ = 0;    // positions before this are mixed or dropped
  std::vector<std::vector<float>> buffer_;  // pending output samples, planar
  int64_t buffer_pos_ = 0;                  // position of buffer_[c][0]
};

}  // namespace colloquo::ffmpeg

#endif  // COLLOQUO_MEDIA_FFMPEG_PLACEMENT_READER_H_
