#include "media/ffmpeg_shared_file_demuxer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "media/ffmpeg_packet_reading.h"
#include "media/mp4_sharing_checks.h"

namespace colloquo::ffmpeg {
namespace {

// Packets of one stream read per run, at most.
constexpr size_t kRunPackets = 1024;
// Steps back (each twice the last) when resuming, at most.
constexpr int kMaxStepsBack = 64;

// `from` - `step`, but not before kBeforeStart.
int64_t stepBack(int64_t from, int64_t step) {
  if (from <= kBeforeStart) return kBeforeStart;
  const uint64_t room = static_cast<uint64_t>(from) - static_cast<uint64_t>(kBeforeStart);
  return static_cast<uint64_t>(step) >= room ? kBeforeStart : from - step;
}

}  // namespace

SharedFile::SharedFile(std::string path, InputPtr input)
    : path_(std::move(path)), input_(std::move(input)) {
  for (unsigned i = 0; i < input_->nb_streams; ++i) streams_.push_back(input_->streams[i]);
}

std::shared_ptr<SharedFile> SharedFile::open(const std::string& path,
                                             const std::vector<int>& streams) {
  InputPtr input = openInput(path, true);
  if (!qualifiesForSharing(path, input.get(), streams)) return nullptr;
  return std::shared_ptr<SharedFile>(new SharedFile(path, std::move(input)));
}

SharedFileDemuxer::SharedFileDemuxer(std::shared_ptr<SharedFile> file, size_t run_bytes)
    : Demuxer(file->path()), file_(std::move(file)), run_bytes_(std::max<size_t>(1, run_bytes)) {}

void SharedFileDemuxer::want(int index, bool wanted) {
  if (index < 0 || index >= file_->streamCount()) return;
  // The file is told what to read at each run.
  if (wanted) {
    cursors_[index];
  } else {
    cursors_.erase(index);
  }
}

int SharedFileDemuxer::read(int index, AVPacket* packet) {
  auto found = cursors_.find(index);
  if (found == cursors_.end()) return AVERROR_EOF;
  Cursor& cursor = found->second;
  if (cursor.queue.empty() && cursor.end == 0) fill(index, cursor);
  if (cursor.queue.empty()) return cursor.end;
  av_packet_move_ref(packet, cursor.queue.front().get());
  cursor.queue.pop_front();
  return 0;
}

bool SharedFileDemuxer::seek(int index, int64_t ticks) {
  {
    const LockedInput input = file_->lock();
    if (av_seek_frame(input.get(), index, ticks, seekFlags(input.get(), index)) < 0) return false;
  }
  // Each stream seeks again, the same way, when it next reads.
  for (auto& [stream, cursor] : cursors_) {
    cursor.queue.clear();
    cursor.end = 0;
    cursor.from = Cursor::From::kSeek;
    cursor.seek_stream = index;
    cursor.seek_ticks = ticks;
  }
  return true;
}

void SharedFileDemuxer::reopen() {
  for (auto& [stream, cursor] : cursors_) {
    cursor.queue.clear();
    cursor.end = 0;
    cursor.from = Cursor::From::kStart;
  }
}

// Reads the next run of packets of stream `index`, starting with a seek to
// where the stream stands; the file is held for the whole run.
void SharedFileDemuxer::fill(int index, Cursor& cursor) {
  const LockedInput input = file_->lock();
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    input->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT
                                                               : AVDISCARD_ALL;
  }
  PacketPtr packet = allocPacket();
  int r = 0;
  switch (cursor.from) {
    case Cursor::From::kStart:
      r = av_seek_frame(input.get(), index, kBeforeStart, AVSEEK_FLAG_BACKWARD);
      break;
    case Cursor::From::kSeek:
      r = av_seek_frame(input.get(), cursor.seek_stream, cursor.seek_ticks,
                        seekFlags(input.get(), cursor.seek_stream));
      break;
    case Cursor::From::kLast:
      r = resume(input, index, cursor, packet.get());
      break;
  }
  if (r >= 0 && cursor.from != Cursor::From::kLast) {
    r = readStream(input.get(), index, packet.get());
  }
  size_t bytes = 0;
  while (r >= 0) {
    bytes += static_cast<size_t>(std::max(0, packet->size));
    // A run ends on a packet it can find again.
    const bool findable = packet->dts != AV_NOPTS_VALUE;
    if (findable) {
      cursor.from = Cursor::From::kLast;
      cursor.last_pos = packet->pos;
      cursor.last_dts = packet->dts;
    }
    cursor.queue.push_back(std::move(packet));
    if (findable && (bytes >= run_bytes_ || cursor.queue.size() >= kRunPackets)) return;
    packet = allocPacket();
    r = readStream(input.get(), index, packet.get());
  }
  cursor.end = r;
}

// Seeks to just after the last packet read: a seek lands on the last packet
// at or before a time as the file's demuxer counts it, which in some files
// is shifted from the packets' own times, so the time steps back until the
// landing is not past that packet, which is then read again.
int SharedFileDemuxer::resume(const LockedInput& input, int index, Cursor& cursor,
                              AVPacket* packet) {
  int64_t step = cursor.step_back;
  for (int tries = 0;; ++tries) {
    const int64_t target = stepBack(cursor.last_dts, step);
    int r = av_seek_frame(input.get(), index, target, seekFlags(input.get(), index));
    if (r >= 0) r = readStream(input.get(), index, packet);
    if (r < 0) return r;
    const bool before = packet->dts != AV_NOPTS_VALUE &&
                        (packet->dts < cursor.last_dts ||
                         (packet->dts == cursor.last_dts && packet->pos == cursor.last_pos));
    if (before || target == kBeforeStart || tries == kMaxStepsBack) break;
    av_packet_unref(packet);
    step = step == 0 ? 1 : step > std::numeric_limits<int64_t>::max() / 2 ? step : step * 2;
  }
  cursor.step_back = step;
  // Should the last packet not come again (times out of order in a damaged
  // file), reading goes on from the first packet after its time.
  for (;;) {
    if (packet->pos == cursor.last_pos && packet->dts == cursor.last_dts) {
      av_packet_unref(packet);
      return readStream(input.get(), index, packet);
    }
    if (packet->dts != AV_NOPTS_VALUE && packet->dts > cursor.last_dts) return 0;
    av_packet_unref(packet);
    const int r = readStream(input.get(), index, packet);
    if (r < 0) return r;
  }
}

}  // namespace colloquo::ffmpeg
