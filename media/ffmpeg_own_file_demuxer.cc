/*
 * Reads one file forward and deals its packets out by stream. read() returns a waiting packet if
 * there is one, and otherwise reads on, queueing what belongs to other wanted streams until its
 * own turns up. The keys of queues_ are the set of wanted streams.
 */
#include "media/ffmpeg_own_file_demuxer.h"

#include <utility>

#include "media/ffmpeg_packet_reading.h"

namespace colloquo::ffmpeg {

OwnFileDemuxer::OwnFileDemuxer(std::string path) : Demuxer(std::move(path)) { open(); }

void OwnFileDemuxer::open() {
  InputPtr input = openInput(path(), true);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    // A newly opened input knows nothing of earlier want() calls, so the choice is applied again.
    input->streams[i]->discard = queues_.count(static_cast<int>(i)) ? AVDISCARD_DEFAULT
                                                                     : AVDISCARD_ALL;
  }
  input_ = std::move(input);
  // Only the contents are reset; the keys stay, so wanted streams remain wanted after a reopen.
  for (auto& [index, queue] : queues_) queue = Queue();
}

void OwnFileDemuxer::want(int index, bool wanted) {
  if (index < 0 || index >= static_cast<int>(input_->nb_streams)) return;
  if (wanted) {
    queues_[index];
  } else {
    queues_.erase(index);
  }
  input_->streams[index]->discard = wanted ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
}

int OwnFileDemuxer::read(int index, AVPacket* packet) {
  auto found = queues_.find(index);
  if (found == queues_.end()) return AVERROR_EOF;
  Queue& queue = found->second;
  if (queue.packets.empty() && queue.end == 0) {
    for (;;) {
      const int r = readNextPacket(input_.get(), packet);
      if (r == AVERROR_EOF) {
        // The end holds for every stream, so later reads empty their queues and then report it
        // without touching the file. Other errors are not remembered.
        for (auto& [stream, other] : queues_) other.end = r;
      }
      if (r < 0) return r;
      if (packet->stream_index == index) return 0;
      auto other = queues_.find(packet->stream_index);
      if (other != queues_.end()) {
        PacketPtr held = allocPacket();
        av_packet_move_ref(held.get(), packet);
        other->second.packets.push_back(std::move(held));
      } else {
        av_packet_unref(packet);
      }
    }
  }
  if (queue.packets.empty()) return queue.end;
  av_packet_move_ref(packet, queue.packets.front().get());
  queue.packets.pop_front();
  return 0;
}

bool OwnFileDemuxer::seek(int index, int64_t ticks) {
  if (av_seek_frame(input_.get(), index, ticks, seekFlags(input_.get(), index)) < 0) return false;
  // The packets waiting, and any end reached, belong to the old position.
  for (auto& [stream, queue] : queues_) queue = Queue();
  return true;
}

void OwnFileDemuxer::reopen() { open(); }

}  // namespace colloquo::ffmpeg
