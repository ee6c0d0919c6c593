// Private to media/: one stream of a file, demuxed and decoded in order. The
// export, the still frames and the speech samples all read media through it,
// so they treat damaged data alike: a packet the demuxer marks as corrupt (a
// truncated file may end in one) or the decoder rejects is skipped, as
// players do, and the frames after it carry on with their own timestamps. A
// stream of which nothing at all decodes from its start, a decoder out of
// memory or stuck in errors, and every demuxer error end the read with
// PlatformError(path, reason).
#ifndef COLLOQUO_MEDIA_FFMPEG_STREAM_DECODER_H_
#define COLLOQUO_MEDIA_FFMPEG_STREAM_DECODER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/ffmpeg_common.h"
#include "media/ffmpeg_demuxer.h"

namespace colloquo::ffmpeg {

// The decoder of stream `stream_index` of `input`, the opened file `path`,
// made as StreamDecoder makes it and without reading a packet. Fails as
// StreamDecoder's constructor does.
CodecPtr openStreamDecoder(const std::string& path, AVFormatContext* input, int stream_index,
                           AVMediaType type, bool threaded, const std::string& missing);

class StreamDecoder {
 public:
  // Opens stream `stream_index` of `path`, which must be of `type`; other
  // streams are never read. `threaded` lets the decoder use every core (worth
  // it for large pictures only). Fails with PlatformError(path, reason), or
  // `missing` as the reason when the stream is not there or of another type.
  StreamDecoder(const std::string& path, int stream_index, AVMediaType type, bool threaded,
                const std::string& missing);
  // The same on a demuxer that other decoders of the file share (seeking
  // or rewinding one of them moves them all).
  StreamDecoder(std::shared_ptr<Demuxer> demuxer, int stream_index, AVMediaType type,
                bool threaded, const std::string& missing);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  const std::string& path() const { return path_; }
  // The stream as the file's header describes it, for what the header fixed
  // (see Demuxer::stream).
  const AVStream* stream() const;
  AVCodecContext* codec() const { return codec_.get(); }
  // The stream's first time in its own ticks (0 when the file states none).
  int64_t startTicks() const;
  // Whether the file's header lists the stream's keyframes (MPEG-4 does;
  // MPEG-TS builds its list only while reading).
  bool indexed() const { return indexed_; }

  // Decodes the next frame into `frame` (unreferenced first); false once the
  // decoder is drained at the end of the stream.
  bool next(AVFrame* frame);
  // When the packets read last were damaged (nothing good came after them,
  // so a stream that has ended ended in damage), the error describing the
  // damage; otherwise 0. A seek forgets it.
  int damage() const { return damage_; }

  // Moves to the keyframe at or before `ticks` and forgets what the decoder
  // held. False (nothing moved) when the file cannot seek there.
  bool seek(int64_t ticks);
  // Back to the first packet of the stream: a seek to the start, or the file
  // opened again when it cannot seek.
  void rewind();

  // Called with every packet of the stream just before it is decoded (the
  // caller may set codec()->skip_frame for it).
  std::function<void(const AVPacket&)> onPacket;

 private:
  void reset();
  void feed();
  bool endsEarly() const;
  bool listsKeyframes() const;

  std::string path_;
  int index_;
  std::shared_ptr<Demuxer> demuxer_;
  CodecPtr codec_;
  PacketPtr packet_;
  bool indexed_ = false;
  bool read_any_ = false;  // the demuxer has moved since the file was opened
  bool sent_eof_ = false;
  bool drained_ = false;
  int damage_ = 0;
  bool from_start_ = true;    // not moved by a seek since opened or rewound
  bool decoded_any_ = false;  // since then
  int64_t last_dts_ = AV_NOPTS_VALUE;  // of the last packet of the stream read
};

}  // namespace colloquo::ffmpeg

#endif  // COLLOQUO_MEDIA_FFMPEG_STREAM_DECODER_H_
