// Private to media/: a demuxer on a file opened for it alone.
#ifndef COLLOQUO_MEDIA_FFMPEG_OWN_FILE_DEMUXER_H_
#define COLLOQUO_MEDIA_FFMPEG_OWN_FILE_DEMUXER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "media/ffmpeg_common.h"
#include "media/ffmpeg_demuxer.h"

namespace colloquo::ffmpeg {

// Reads the file once, in order: packets of the other streams in use wait in
// a queue until their decoder asks, and since the decoders take them in time
// order across streams the queues stay short.
class OwnFileDemuxer final : public Demuxer {
 public:
  // Opens `path` (see openInput); no stream is read until wanted.
  explicit OwnFileDemuxer(std::string path);

  LockedInput header() const override { return LockedInput(input_.get()); }
  const AVStream* stream(int index) const override { return input_->streams[index]; }

  void want(int index, bool wanted) override;
  int read(int index, AVPacket* packet) override;
  bool seek(int index, int64_t ticks) override;
  // Opens the file again.
  void reopen() override;

 private:
  // A stream in use: the packets read ahead for it, and AVERROR_EOF once
  // the file ended after them.
  struct Queue {
    std::deque<PacketPtr> packets;
    int end = 0;
  };

  void open();

  InputPtr input_;
  std::map<int, Queue> queues_;  // by stream in use
};

}  // namespace colloquo::ffmpeg

#endif  // COLLOQUO_MEDIA_FFMPEG_OWN_FILE_DEMUXER_H_
