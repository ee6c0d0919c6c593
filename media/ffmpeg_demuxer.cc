#include "media/ffmpeg_demuxer.h"

#include <utility>

namespace colloquo::ffmpeg {

Demuxer::Demuxer(std::string path) : path_(std::move(path)) { open(); }

void Demuxer::open() {
  InputPtr input = openInput(path_, true);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    input->streams[i]->discard = queues_.count(static_cast<int>(i)) ? AVDISCARD_DEFAULT
                                                                     : AVDISCARD_ALL;
  }
  input_ = std::move(input);
  for (auto& [index, queue] : queues_) queue.clear();
  ended_ = false;
}

void Demuxer::want(int index, bool wanted) {
  if (index < 0 || index >= static_cast<int>(input_->nb_streams)) return;
  if (wanted) {
    queues_[index];
  } else {
    queues_.erase(index);
  }
  input_->streams[index]->discard = wanted ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
}

int Demuxer::read(int index, AVPacket* packet) {
  auto wanted = queues_.find(index);
  if (wanted != queues_.end() && !wanted->second.empty()) {
    av_packet_move_ref(packet, wanted->second.front().get());
    wanted->second.pop_front();
    return 0;
  }
  if (ended_) return AVERROR_EOF;
  for (;;) {
    const int r = av_read_frame(input_.get(), packet);
    if (r == AVERROR_EOF) ended_ = true;
    if (r < 0) return r;
    if (packet->stream_index == index) return 0;
    auto other = queues_.find(packet->stream_index);
    if (other != queues_.end()) {
      PacketPtr held = allocPacket();
      av_packet_move_ref(held.get(), packet);
      other->second.push_back(std::move(held));
    } else {
      av_packet_unref(packet);
    }
  }
}

bool Demuxer::seek(int index, int64_t ticks) {
  if (av_seek_frame(input_.get(), index, ticks, AVSEEK_FLAG_BACKWARD) < 0) return false;
  for (auto& [stream, queue] : queues_) queue.clear();
  ended_ = false;
  return true;
}

void Demuxer::reopen() { open(); }

}  // namespace colloquo::ffmpeg
