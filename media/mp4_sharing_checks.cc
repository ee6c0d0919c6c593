#include "media/mp4_sharing_checks.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string_view>

#include "media/ffmpeg_packet_reading.h"

namespace colloquo::ffmpeg {
namespace {

// Packets per stream compared between a file just opened and one sought to
// its start, at most.
constexpr size_t kStartPackets = 64;
// Packets of any stream read for that, at most (a track may start late).
constexpr size_t kStartReads = 4096;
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

// Whether each of `streams` starts with the same packets when read from a
// seek to the start as when read from the file just opened, by the reading
// rules both demuxers follow (packets that cannot be read are passed over,
// up to a limit). An opened file first hands out the packets its probe read,
// and the probe may already have passed over some that cannot be read; a
// seek has not. Reads `input` from its start.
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
  int end = 0;  // what ended the reading, if it ended early
  for (size_t read = 0; full < fresh.size() && read < kStartReads; ++read) {
    end = readNextPacket(input, packet.get());
    if (end < 0) break;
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
    // A stream whose reading ended early ends there after the seek too.
    if (end < 0 && expected.size() < kStartPackets) {
      const int r = readStream(input, index, packet.get());
      av_packet_unref(packet.get());
      if (r >= 0) return false;
    }
  }
  return true;
}

}  // namespace

bool qualifiesForSharing(const std::string& path, AVFormatContext* input,
                         const std::vector<int>& streams) {
  if (std::string_view(input->iformat->name).substr(0, 4) != "mov,") return false;
  for (int index : streams) {
    if (index < 0 || index >= static_cast<int>(input->nb_streams) ||
        !storedWhole(input->streams[index]->codecpar->codec_id) ||
        !inTimeOrder(input->streams[index])) {
      return false;
    }
  }
  return listsEveryPacket(path) && startsAlike(input, streams);
}

}  // namespace colloquo::ffmpeg
