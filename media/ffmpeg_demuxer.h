// Private to media/: what a stream decoder reads its packets through. Two
// kinds exist: a file of its own (ffmpeg_own_file_demuxer.h), and one opened
// file that demuxers on several threads read at once (ffmpeg_shared_file_demuxer.h),
// so that tracks of one file decoded side by side share one index (megabytes
// for a long recording).
#ifndef COLLOQUO_MEDIA_FFMPEG_DEMUXER_H_
#define COLLOQUO_MEDIA_FFMPEG_DEMUXER_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "media/ffmpeg_common.h"

namespace colloquo::ffmpeg {

// An opened file held by one thread for as long as this lives: the only way
// to reach a demuxer's file. Other threads reading a shared file wait.
class LockedInput {
 public:
  // `lock` is empty for a file no other thread reads.
  explicit LockedInput(AVFormatContext* input, std::unique_lock<std::mutex> lock = {})
      : lock_(std::move(lock)), input_(input) {}

  AVFormatContext* get() const { return input_; }
  AVFormatContext* operator->() const { return input_; }

 private:
  std::unique_lock<std::mutex> lock_;
  AVFormatContext* input_;
};

// Packets of the streams in use, each stream read on its own. One demuxer is
// not thread-safe: a thread owns it, and the decoders of its streams share it
// (seeking or rewinding one moves them all).
class Demuxer {
 public:
  virtual ~Demuxer() = default;

  const std::string& path() const { return path_; }
  // The file's streams and header, for as long as the result lives.
  virtual LockedInput header() const = 0;
  // Stream `index` of the file. What its header fixed (time base, codec
  // parameters) may be read without header(); its index only under it.
  virtual const AVStream* stream(int index) const = 0;

  // Starts or stops reading stream `index`.
  virtual void want(int index, bool wanted) = 0;
  // The next packet of stream `index` into `packet`: 0, AVERROR_EOF at the
  // end of the file, or the demuxer's error.
  virtual int read(int index, AVPacket* packet) = 0;
  // Moves every stream to the keyframe at or before `ticks` of stream
  // `index`; false (nothing moved) when the file cannot seek there.
  virtual bool seek(int index, int64_t ticks) = 0;
  // Back to the start of the file; the streams in use stay in use.
  virtual void reopen() = 0;

 protected:
  explicit Demuxer(std::string path) : path_(std::move(path)) {}
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

 private:
  std::string path_;
};

}  // namespace colloquo::ffmpeg

#endif  // COLLOQUO_MEDIA_FFMPEG_DEMUXER_H_
