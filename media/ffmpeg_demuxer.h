// Private to media/: one opened file whose packets several stream decoders
// read, each its own stream, so that tracks of one file decoded side by side
// share one demuxer (and its index, megabytes for a long recording).
#ifndef COLLOQUO_MEDIA_FFMPEG_DEMUXER_H_
#define COLLOQUO_MEDIA_FFMPEG_DEMUXER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "media/ffmpeg_common.h"

namespace colloquo::ffmpeg {

// Packets of the streams in use wait in a queue until their decoder asks;
// the demuxer hands them out in time order across streams, so the queues
// stay short. Not thread-safe.
class Demuxer {
 public:
  // Opens `path` (see openInput); no stream is read until wanted.
  explicit Demuxer(std::string path);
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  const std::string& path() const { return path_; }
  AVFormatContext* input() const { return input_.get(); }

  // Starts or stops reading stream `index`.
  void want(int index, bool wanted);
  // The next packet of stream `index` into `packet`: 0, AVERROR_EOF at the
  // end of the file, or the demuxer's error.
  int read(int index, AVPacket* packet);
  // Moves every stream to the keyframe at or before `ticks` of stream
  // `index`; false (nothing moved) when the file cannot seek there.
  bool seek(int index, int64_t ticks);
  // Opens the file again at its start; the streams in use stay in use.
  void reopen();

 private:
  void open();

  std::string path_;
  InputPtr input_;
  std::map<int, std::deque<PacketPtr>> queues_;  // by stream in use
  bool ended_ = false;
};

}  // namespace colloquo::ffmpeg

#endif  // COLLOQUO_MEDIA_FFMPEG_DEMUXER_H_
