// Private to media/: one opened file whose packets several stream decoders
// read, each its own stream, so that tracks of one file decoded side by side
// share one demuxer (and its index, megabytes for a long recording).
#ifndef COLLOQUO_MEDIA_FFMPEG_DEMUXER_H_
#define COLLOQUO_MEDIA_FFMPEG_DEMUXER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/ffmpeg_common.h"

namespace colloquo::ffmpeg {

// A file opened once and read by demuxers on several threads, each from its
// own place, so that its index is held once however many parts of it are
// decoded at the same time (an hour of audio lists some 170,000 packets per
// track). A demuxer takes the file in turn and reads a short run of packets
// of one stream, starting with a seek; so what it reads never depends on what
// the others read before, and equals what a file of its own would give.
//
// Only MPEG-4 files whose header lists every packet qualify: not fragmented
// and one sample description per track, the packets listed in time order,
// in codecs whose packets the demuxer hands out as stored (AAC, ALAC, FLAC,
// Opus, PCM). Their index never changes while they are read, and no packet
// read carries state over to the next.
class SharedInput {
 public:
  // The file, when it qualifies for reading `streams` (each must have its
  // packets listed); null otherwise. Fails as openInput does.
  static std::shared_ptr<SharedInput> open(const std::string& path,
                                           const std::vector<int>& streams);

  const std::string& path() const { return path_; }

 private:
  friend class Demuxer;
  SharedInput(std::string path, InputPtr input);

  std::string path_;
  std::mutex mutex_;  // held for every use of input_
  InputPtr input_;
};

// Packets of the streams in use wait in a queue until their decoder asks;
// the demuxer hands them out in time order across streams, so the queues
// stay short. Not thread-safe (several demuxers on one SharedInput are).
class Demuxer {
 public:
  // Opens `path` (see openInput); no stream is read until wanted.
  explicit Demuxer(std::string path);
  // Reads `shared`, from its start, in runs of at most `run_bytes` of
  // packet data per stream.
  explicit Demuxer(std::shared_ptr<SharedInput> shared, size_t run_bytes = kRunBytes);
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  const std::string& path() const { return path_; }
  // The file's streams and header, to be read only under lock(). (Time
  // bases never change and can be read at any time.)
  AVFormatContext* input() const;
  // Keeps other threads off a shared file; holds nothing otherwise.
  std::unique_lock<std::mutex> lock() const;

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

  // A run of a few seconds of a typical compressed track.
  static constexpr size_t kRunBytes = 64 * 1024;

 private:
  // A stream in use: the packets read ahead for it and what reading said
  // after them; on a shared file, also where it goes on.
  struct Cursor {
    std::deque<PacketPtr> queue;
    int end = 0;  // AVERROR_EOF once the file ended (on a shared file, any error)
    enum class From { kStart, kSeek, kLast };
    From from = From::kStart;
    int seek_stream = -1;  // kSeek: the seek asked for
    int64_t seek_ticks = 0;
    int64_t last_pos = -1;  // kLast: the last packet read
    int64_t last_dts = AV_NOPTS_VALUE;
    int64_t step_back = 0;  // what resuming before the last packet took
  };

  void open();
  void fill(int index, Cursor& cursor);
  int resume(int index, Cursor& cursor, AVPacket* packet);

  std::string path_;
  InputPtr input_;                         // the file of its own, or
  std::shared_ptr<SharedInput> shared_;    // the file shared with others
  size_t run_bytes_ = kRunBytes;
  std::map<int, Cursor> cursors_;  // by stream in use
};

}  // namespace colloquo::ffmpeg

#endif  // COLLOQUO_MEDIA_FFMPEG_DEMUXER_H_
