#include "media/ffmpeg_demuxer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

namespace colloquo::ffmpeg {
namespace {

// Packets of one stream read per turn on a shared file, at most.
constexpr size_t kRunPackets = 1024;
// A time before every packet of any stream, far from overflowing.
constexpr int64_t kBeforeStart = std::numeric_limits<int64_t>::min() / 4;
// Packets per stream compared between a file just opened and one sought to
// its start, at most.
constexpr size_t kStartPackets = 64;
// Packets of any stream read for that, at most (a track may start late).
constexpr size_t kStartReads = 4096;
// Steps back (each twice the last) when resuming, at most.
constexpr int kMaxStepsBack = 64;

// `from` - `step`, but not before kBeforeStart.
int64_t stepBack(int64_t from, int64_t step) {
  if (from <= kBeforeStart) return kBeforeStart;
  const uint64_t room = static_cast<uint64_t>(from) - static_cast<uint64_t>(kBeforeStart);
  return static_cast<uint64_t>(step) >= room ? kBeforeStart : from - step;
}

// Boxes looked at on one level of an MPEG-4 file, at most; a file of more
// is read without sharing.
constexpr int kMaxBoxes = 100000;

constexpr uint32_t fourcc(const char (&name)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(name[3]));
}

uint64_t bigEndian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// The boxes of an MPEG-4 file, read by their headers alone.
class BoxReader {
 public:
  struct Box {
    uint32_t type = 0;
    uint64_t body = 0;  // offset of the box's contents
    uint64_t end = 0;   // offset just past the box
  };

  explicit BoxReader(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
    struct stat info {};
    if (file_ != nullptr && fstat(fileno(file_), &info) == 0) size_ = info.st_size;
  }
  ~BoxReader() {
    if (file_ != nullptr) std::fclose(file_);
  }
  BoxReader(const BoxReader&) = delete;
  BoxReader& operator=(const BoxReader&) = delete;

  uint64_t size() const { return size_; }

  // The box at `at`, which must end by `limit`.
  bool box(uint64_t at, uint64_t limit, Box* box) {
    unsigned char header[16];
    if (limit < at || limit - at < 8 || !readAt(at, header, 8)) return false;
    uint64_t size = bigEndian(header, 4);
    uint64_t header_size = 8;
    if (size == 1) {
      if (limit - at < 16 || !readAt(at + 8, header + 8, 8)) return false;
      size = bigEndian(header + 8, 8);
      header_size = 16;
    } else if (size == 0) {
      size = limit - at;  // to the end of its parent
    }
    if (size < header_size || size > limit - at) return false;
    box->type = static_cast<uint32_t>(bigEndian(header + 4, 4));
    box->body = at + header_size;
    box->end = at + size;
    return true;
  }

  // The first box of `type` inside `parent`.
  bool child(const Box& parent, uint32_t type, Box* found) {
    uint64_t at = parent.body;
    for (int i = 0; i < kMaxBoxes && at < parent.end; ++i) {
      if (!box(at, parent.end, found)) return false;
      if (found->type == type) return true;
      at = found->end;
    }
    return false;
  }

  bool readAt(uint64_t at, unsigned char* bytes, size_t count) {
    return file_ != nullptr && at <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
           fseeko(file_, static_cast<off_t>(at), SEEK_SET) == 0 &&
           std::fread(bytes, 1, count, file_) == count;
  }

 private:
  std::FILE* file_;
  uint64_t size_ = 0;
};

// Whether every track of the trak box has one sample description.
bool oneDescription(BoxReader& file, const BoxReader::Box& trak) {
  BoxReader::Box mdia, minf, stbl, stsd;
  unsigned char counts[8];
  return file.child(trak, fourcc("mdia"), &mdia) && file.child(mdia, fourcc("minf"), &minf) &&
         file.child(minf, fourcc("stbl"), &stbl) && file.child(stbl, fourcc("stsd"), &stsd) &&
         file.readAt(stsd.body, counts, 8) && bigEndian(counts + 4, 4) <= 1;
}

// Whether the MPEG-4 file's header lists every packet once and for all: one
// movie box, uncompressed, announcing no fragments, with no fragment after
// it, and one sample description per track (a change of description is
// carried over from one packet read to the next).
bool listsEveryPacket(const std::string& path) {
  BoxReader file(path);
  int movies = 0;
  uint64_t at = 0;
  for (int i = 0; i < kMaxBoxes && at < file.size(); ++i) {
    BoxReader::Box box;
    // A box running past the end is a cut file's media data.
    if (!file.box(at, file.size(), &box)) return movies == 1;
    if (box.type == fourcc("moof")) return false;
    if (box.type == fourcc("moov")) {
      ++movies;
      uint64_t inner = box.body;
      for (int j = 0; j < kMaxBoxes && inner < box.end; ++j) {
        BoxReader::Box child;
        if (!file.box(inner, box.end, &child)) return false;
        if (child.type == fourcc("mvex") || child.type == fourcc("cmov")) return false;
        if (child.type == fourcc("trak") && !oneDescription(file, child)) return false;
        inner = child.end;
      }
      if (inner < box.end) return false;
    }
    at = box.end;
  }
  return movies == 1 && at >= file.size();
}

// Whether the demuxer hands out the codec's packets as the file stores them.
// Others (MP3, AC-3 and more) go through a parser, whose packets depend on
// where reading started: after every seek they could be cut otherwise.
bool storedWhole(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_OPUS:
      return true;
    default: {
      const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
      return descriptor != nullptr && descriptor->type == AVMEDIA_TYPE_AUDIO &&
             std::string_view(descriptor->name).substr(0, 4) == "pcm_";
    }
  }
}

// Whether the stream's index lists packets, each later than the one before.
// (A seek by time finds such a packet again without reading from far back.)
bool inTimeOrder(AVStream* stream) {
  const int count = avformat_index_get_entries_count(stream);
  if (count <= 0) return false;
  int64_t previous = avformat_index_get_entry(stream, 0)->timestamp;
  for (int i = 1; i < count; ++i) {
    const int64_t time = avformat_index_get_entry(stream, i)->timestamp;
    if (time <= previous) return false;
    previous = time;
  }
  return true;
}

// How a seek on stream `index` lands: on the last packet at or before the
// time. Audio in these codecs decodes from any packet after a short
// pre-roll, so any packet will do; their files may list only some packets,
// or only the first, as sync points, and a seek restricted to those would
// land far back (at the start, for a one-entry list) and read the whole
// file again for every chunk.
int seekFlags(AVFormatContext* input, int index) {
  const AVCodecParameters* codec = input->streams[index]->codecpar;
  if (codec->codec_type != AVMEDIA_TYPE_AUDIO) return AVSEEK_FLAG_BACKWARD;
  const bool any_packet = codec->codec_id == AV_CODEC_ID_AAC ||
                          codec->codec_id == AV_CODEC_ID_ALAC ||
                          codec->codec_id == AV_CODEC_ID_FLAC ||
                          codec->codec_id == AV_CODEC_ID_OPUS ||
                          (codec->codec_id >= AV_CODEC_ID_FIRST_AUDIO &&
                           codec->codec_id < AV_CODEC_ID_ADPCM_IMA_QT);
  return any_packet ? AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY : AVSEEK_FLAG_BACKWARD;
}

// The next packet of the file, passing over packets that cannot be read: a
// damaged track may list packets past the end of the file, and each of them
// fails on its own while the other tracks' packets still read. Only an error
// that keeps coming ends the reading.
constexpr int kMaxUnreadableInARow = 1024;
int readNextPacket(AVFormatContext* input, AVPacket* packet) {
  int r = 0;
  for (int tries = 0; tries < kMaxUnreadableInARow; ++tries) {
    r = av_read_frame(input, packet);
    if (r >= 0) return r;
  }
  return r;
}

// The next packet of stream `index` of `input`.
int readStream(AVFormatContext* input, int index, AVPacket* packet) {
  for (;;) {
    const int r = readNextPacket(input, packet);
    if (r < 0 || packet->stream_index == index) return r;
    av_packet_unref(packet);
  }
}

// Whether each of `streams` starts with the same packets when read from a
// seek to the start as when read from the file just opened. An opened file
// first hands out the packets its probe read, and the probe passes over
// packets it cannot read; a seek does not. Reads `input` from its start.
bool startsAlike(AVFormatContext* input, const std::vector<int>& streams) {
  struct Seen {
    int64_t pos, dts;
    int size;
    bool operator==(const Seen& o) const { return pos == o.pos && dts == o.dts && size == o.size; }
  };
  std::map<int, std::vector<Seen>> fresh;
  for (unsigned i = 0; i < input->nb_streams; ++i) input->streams[i]->discard = AVDISCARD_ALL;
  for (int index : streams) {
    fresh[index];
    input->streams[index]->discard = AVDISCARD_DEFAULT;
  }
  PacketPtr packet = allocPacket();
  size_t full = 0;
  for (size_t read = 0; full < fresh.size() && read < kStartReads; ++read) {
    if (av_read_frame(input, packet.get()) < 0) break;
    auto wanted = fresh.find(packet->stream_index);
    if (wanted != fresh.end() && wanted->second.size() < kStartPackets) {
      wanted->second.push_back({packet->pos, packet->dts, packet->size});
      if (wanted->second.size() == kStartPackets) ++full;
    }
    av_packet_unref(packet.get());
  }
  for (const auto& [index, expected] : fresh) {
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      input->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT
                                                                 : AVDISCARD_ALL;
    }
    if (av_seek_frame(input, index, kBeforeStart, AVSEEK_FLAG_BACKWARD) < 0) return false;
    for (const Seen& seen : expected) {
      if (readStream(input, index, packet.get()) < 0) return false;
      const Seen got{packet->pos, packet->dts, packet->size};
      av_packet_unref(packet.get());
      if (!(got == seen)) return false;
    }
  }
  return true;
}

}  // namespace

SharedInput::SharedInput(std::string path, InputPtr input)
    : path_(std::move(path)), input_(std::move(input)) {}

std::shared_ptr<SharedInput> SharedInput::open(const std::string& path,
                                               const std::vector<int>& streams) {
  InputPtr input = openInput(path, true);
  if (std::string_view(input->iformat->name).substr(0, 4) != "mov,") return nullptr;
  for (int index : streams) {
    if (index < 0 || index >= static_cast<int>(input->nb_streams) ||
        !storedWhole(input->streams[index]->codecpar->codec_id) ||
        !inTimeOrder(input->streams[index])) {
      return nullptr;
    }
  }
  if (!listsEveryPacket(path) || !startsAlike(input.get(), streams)) return nullptr;
  return std::shared_ptr<SharedInput>(new SharedInput(path, std::move(input)));
}

Demuxer::Demuxer(std::string path) : path_(std::move(path)) { open(); }

Demuxer::Demuxer(std::shared_ptr<SharedInput> shared, size_t run_bytes)
    : path_(shared->path()),
      shared_(std::move(shared)),
      run_bytes_(std::max<size_t>(1, run_bytes)) {}

AVFormatContext* Demuxer::input() const { return shared_ ? shared_->input_.get() : input_.get(); }

std::unique_lock<std::mutex> Demuxer::lock() const {
  return shared_ ? std::unique_lock(shared_->mutex_) : std::unique_lock<std::mutex>();
}

void Demuxer::open() {
  InputPtr input = openInput(path_, true);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    input->streams[i]->discard = cursors_.count(static_cast<int>(i)) ? AVDISCARD_DEFAULT
                                                                      : AVDISCARD_ALL;
  }
  input_ = std::move(input);
  for (auto& [index, cursor] : cursors_) cursor = Cursor();
}

void Demuxer::want(int index, bool wanted) {
  // The number of streams is fixed once the header is read.
  if (index < 0 || index >= static_cast<int>(input()->nb_streams)) return;
  if (wanted) {
    cursors_[index];
  } else {
    cursors_.erase(index);
  }
  // A shared file is told what to read at each run.
  if (!shared_) input_->streams[index]->discard = wanted ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
}

int Demuxer::read(int index, AVPacket* packet) {
  auto found = cursors_.find(index);
  if (found == cursors_.end()) return AVERROR_EOF;
  Cursor& cursor = found->second;
  if (cursor.queue.empty() && cursor.end == 0) {
    if (shared_) {
      fill(index, cursor);
    } else {
      // Packets of the other streams in use wait in their queues.
      for (;;) {
        const int r = readNextPacket(input_.get(), packet);
        if (r == AVERROR_EOF) {
          for (auto& [stream, other] : cursors_) other.end = r;
        }
        if (r < 0) return r;
        if (packet->stream_index == index) return 0;
        auto other = cursors_.find(packet->stream_index);
        if (other != cursors_.end()) {
          PacketPtr held = allocPacket();
          av_packet_move_ref(held.get(), packet);
          other->second.queue.push_back(std::move(held));
        } else {
          av_packet_unref(packet);
        }
      }
    }
  }
  if (cursor.queue.empty()) return cursor.end;
  av_packet_move_ref(packet, cursor.queue.front().get());
  cursor.queue.pop_front();
  return 0;
}

bool Demuxer::seek(int index, int64_t ticks) {
  {
    std::unique_lock held = lock();
    if (av_seek_frame(input(), index, ticks, seekFlags(input(), index)) < 0) return false;
  }
  for (auto& [stream, cursor] : cursors_) {
    cursor.queue.clear();
    cursor.end = 0;
    // On a shared file each stream seeks again, the same way, when it
    // next reads.
    cursor.from = Cursor::From::kSeek;
    cursor.seek_stream = index;
    cursor.seek_ticks = ticks;
  }
  return true;
}

void Demuxer::reopen() {
  if (!shared_) {
    open();
    return;
  }
  for (auto& [stream, cursor] : cursors_) {
    cursor.queue.clear();
    cursor.end = 0;
    cursor.from = Cursor::From::kStart;
  }
}

// Reads the next run of packets of stream `index` from the shared file,
// starting with a seek to where the stream stands.
void Demuxer::fill(int index, Cursor& cursor) {
  std::unique_lock held = lock();
  AVFormatContext* input = this->input();
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    input->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT
                                                               : AVDISCARD_ALL;
  }
  PacketPtr packet = allocPacket();
  int r = 0;
  switch (cursor.from) {
    case Cursor::From::kStart:
      r = av_seek_frame(input, index, kBeforeStart, AVSEEK_FLAG_BACKWARD);
      break;
    case Cursor::From::kSeek:
      r = av_seek_frame(input, cursor.seek_stream, cursor.seek_ticks,
                       seekFlags(input, cursor.seek_stream));
      break;
    case Cursor::From::kLast:
      r = resume(index, cursor, packet.get());
      break;
  }
  if (r >= 0 && cursor.from != Cursor::From::kLast) r = readStream(input, index, packet.get());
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
    r = readStream(input, index, packet.get());
  }
  cursor.end = r;
}

// Seeks to just after the last packet read: a seek lands on the last packet
// at or before a time as the file's demuxer counts it, which in some files
// is shifted from the packets' own times, so the time steps back until the
// landing is not past that packet, which is then read again.
int Demuxer::resume(int index, Cursor& cursor, AVPacket* packet) {
  AVFormatContext* input = this->input();
  int64_t step = cursor.step_back;
  for (int tries = 0;; ++tries) {
    const int64_t target = stepBack(cursor.last_dts, step);
    int r = av_seek_frame(input, index, target, seekFlags(input, index));
    if (r >= 0) r = readStream(input, index, packet);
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
      return readStream(input, index, packet);
    }
    if (packet->dts != AV_NOPTS_VALUE && packet->dts > cursor.last_dts) return 0;
    av_packet_unref(packet);
    const int r = readStream(input, index, packet);
    if (r < 0) return r;
  }
}

}  // namespace colloquo::ffmpeg
