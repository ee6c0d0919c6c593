#include "media/ffmpeg_stream_decoder.h"

#include <utility>

#include "media/ffmpeg_own_file_demuxer.h"

namespace colloquo::ffmpeg {
namespace {

// A decoder that rejects this many packets in a row without being given
// another one is stuck, not reading damage.
constexpr int kMaxErrorsInARow = 64;

// What a decoder says of a damaged packet: invalid data, or any other code
// it makes up for garbage. Running out of memory is never damage.
bool isDamage(int code) { return code != AVERROR(ENOMEM); }

}  // namespace

CodecPtr openStreamDecoder(const std::string& path, AVFormatContext* input, int stream_index,
                           AVMediaType type, bool threaded, const std::string& missing) {
  if (stream_index < 0 || stream_index >= static_cast<int>(input->nb_streams) ||
      input->streams[stream_index]->codecpar->codec_type != type) {
    throw PlatformError(path, missing);
  }
  return openDecoder(path, input, stream_index, threaded);
}

bool StreamDecoder::endsEarly() const {
  if (!indexed_) return false;
  const LockedInput input = demuxer_->header();
  AVStream* stream = input->streams[index_];
  const int count = avformat_index_get_entries_count(stream);
  const AVIndexEntry* last = count > 0 ? avformat_index_get_entry(stream, count - 1) : nullptr;
  return last != nullptr && last_dts_ != AV_NOPTS_VALUE && last->timestamp > last_dts_;
}

StreamDecoder::StreamDecoder(const std::string& path, int stream_index, AVMediaType type,
                             bool threaded, const std::string& missing)
    : StreamDecoder(std::make_shared<OwnFileDemuxer>(path), stream_index, type, threaded,
                    missing) {}

StreamDecoder::StreamDecoder(std::shared_ptr<Demuxer> demuxer, int stream_index,
                             AVMediaType type, bool threaded, const std::string& missing)
    : path_(demuxer->path()), index_(stream_index), demuxer_(std::move(demuxer)) {
  codec_ = openStreamDecoder(path_, demuxer_->header().get(), index_, type, threaded, missing);
  packet_ = allocPacket();
  demuxer_->want(index_, true);
  indexed_ = listsKeyframes();
}

StreamDecoder::~StreamDecoder() { demuxer_->want(index_, false); }

const AVStream* StreamDecoder::stream() const { return demuxer_->stream(index_); }

bool StreamDecoder::listsKeyframes() const {
  const LockedInput input = demuxer_->header();
  return avformat_index_get_entries_count(input->streams[index_]) > 0;
}

int64_t StreamDecoder::startTicks() const {
  const LockedInput input = demuxer_->header();
  const AVStream* stream = input->streams[index_];
  return stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
}

void StreamDecoder::reset() {
  avcodec_flush_buffers(codec_.get());
  from_start_ = false;
  sent_eof_ = drained_ = decoded_any_ = false;
  damage_ = 0;
  last_dts_ = AV_NOPTS_VALUE;
}

bool StreamDecoder::seek(int64_t ticks) {
  // Even a failed seek may have moved the demuxer.
  read_any_ = true;
  if (!demuxer_->seek(index_, ticks)) return false;
  reset();
  from_start_ = false;
  return true;
}

void StreamDecoder::rewind() {
  if (!read_any_) {
    const bool from_start = from_start_;
    reset();
    from_start_ = from_start;
    return;
  }
  read_any_ = false;
  // A seek by time is exact only with an index; without one the file is
  // opened again.
  if (!indexed_ || !demuxer_->seek(index_, startTicks())) {
    demuxer_->reopen();
    indexed_ = listsKeyframes();
  }
  reset();
  from_start_ = true;
}

bool StreamDecoder::next(AVFrame* frame) {
  av_frame_unref(frame);
  int errors = 0;  // in a row without a packet sent in between
  for (;;) {
    if (drained_) return false;
    const int r = avcodec_receive_frame(codec_.get(), frame);
    if (r == 0) {
      decoded_any_ = true;
      return true;
    }
    if (r == AVERROR_EOF) {
      drained_ = true;
      // Nothing of the stream could be decoded from its start: that is a
      // failure, not damage. (After a seek the caller judges: a cut file
      // has nothing past the cut.)
      if (from_start_ && !decoded_any_ && damage_ != 0) fail(path_, damage_);
      return false;
    }
    if (r != AVERROR(EAGAIN)) {
      if (!isDamage(r) || ++errors > kMaxErrorsInARow) fail(path_, r);
      damage_ = r;
      continue;
    }
    if (sent_eof_) {  // a decoder that neither drains nor ends
      drained_ = true;
      return false;
    }
    errors = 0;
    feed();
  }
}

// Sends the next packet of the stream, or the end-of-stream signal.
void StreamDecoder::feed() {
  for (;;) {
    int r = demuxer_->read(index_, packet_.get());
    if (r == AVERROR_EOF) {
      sent_eof_ = true;
      // A file cut short ends before the last packet its index lists.
      if (endsEarly()) damage_ = AVERROR_INVALIDDATA;
      check(path_, avcodec_send_packet(codec_.get(), nullptr));
      return;
    }
    check(path_, r);
    read_any_ = true;
    if (packet_->dts != AV_NOPTS_VALUE) last_dts_ = packet_->dts;
    if (packet_->flags & AV_PKT_FLAG_CORRUPT) {
      av_packet_unref(packet_.get());
      damage_ = AVERROR_INVALIDDATA;
      continue;
    }
    if (onPacket) onPacket(*packet_);
    r = avcodec_send_packet(codec_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (r < 0 && !isDamage(r)) fail(path_, r);
    damage_ = r < 0 ? r : 0;
    return;
  }
}

}  // namespace colloquo::ffmpeg
