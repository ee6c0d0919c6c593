// Private to media/: one opened file read by demuxers on several threads at
// once, each from its own place, so that its index is held once however many
// parts of it are decoded at the same time (an hour of audio lists some
// 170,000 packets per track).
#ifndef COLLOQUO_MEDIA_FFMPEG_SHARED_FILE_DEMUXER_H_
#define COLLOQUO_MEDIA_FFMPEG_SHARED_FILE_DEMUXER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/ffmpeg_common.h"
#include "media/ffmpeg_demuxer.h"

namespace colloquo::ffmpeg {

// The opened file. Only files that pass the checks of mp4_sharing_checks.h
// are shared: their index never changes while they are read, and no packet
// read carries state over to the next. Thread-safe.
class SharedFile {
 public:
  // The file, when it qualifies for reading `streams`; null otherwise.
  // Fails as openInput does.
  static std::shared_ptr<SharedFile> open(const std::string& path,
                                          const std::vector<int>& streams);

  const std::string& path() const { return path_; }
  int streamCount() const { return static_cast<int>(streams_.size()); }
  // Stream `index`, for what its header fixed (see Demuxer::stream).
  const AVStream* stream(int index) const { return streams_[index]; }
  // The file, kept from every other thread while the result lives.
  LockedInput lock() { return LockedInput(input_.get(), std::unique_lock(mutex_)); }

 private:
  SharedFile(std::string path, InputPtr input);

  std::string path_;
  std::vector<const AVStream*> streams_;
  std::mutex mutex_;
  InputPtr input_;  // reached only through lock()
};

// Reads a shared file in runs: it takes the file, seeks to where the stream
// stands and reads a run of packets of that one stream. So what it reads never
// depends on what the other demuxers read before, and equals what a file of
// its own (OwnFileDemuxer) gives.
class SharedFileDemuxer final : public Demuxer {
 public:
  // Reads `file` from its start, in runs of at most `run_bytes` of packet
  // data per stream.
  explicit SharedFileDemuxer(std::shared_ptr<SharedFile> file, size_t run_bytes = kRunBytes);

  LockedInput header() const override { return file_->lock(); }
  const AVStream* stream(int index) const override { return file_->stream(index); }

  void want(int index, bool wanted) override;
  int read(int index, AVPacket* packet) override;
  bool seek(int index, int64_t ticks) override;
  void reopen() override;

  // A run of a few seconds of a typical compressed track.
  static constexpr size_t kRunBytes = 64 * 1024;

 private:
  // A stream in use: the packets of its last run not yet asked for, what
  // reading said after them, and where its next run starts.
  struct Cursor {
    std::deque<PacketPtr> queue;
    int end = 0;  // the error that ended reading (AVERROR_EOF at the end)
    enum class From { kStart, kSeek, kLast };
    From from = From::kStart;
    int seek_stream = -1;  // kSeek: the seek asked for
    int64_t seek_ticks = 0;
    int64_t last_pos = -1;  // kLast: the last packet read
    int64_t last_dts = AV_NOPTS_VALUE;
    int64_t step_back = 0;  // what resuming before the last packet took
  };

  void fill(int index, Cursor& cursor);
  static int resume(const LockedInput& input, int index, Cursor& cursor, AVPacket* packet);

  std::shared_ptr<SharedFile> file_;
  size_t run_bytes_;
  std::map<int, Cursor> cursors_;  // by stream in use
};

}  // namespace colloquo::ffmpeg

#endif  // COLLOQUO_MEDIA_FFMPEG_SHARED_FILE_DEMUXER_H_
