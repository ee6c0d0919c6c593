// An MPEG-4 file read through one opened input shared by several demuxers,
// as the export reads its sources: the checks that decide whether a file may
// be shared (mp4_sharing_checks.h), and then the promise that makes sharing
// safe. Each stream, read in runs of a few packets while another demuxer
// moves the file in between, gives exactly the packets that a file of its
// own gives.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "library/errors.h"
#include "media/ffmpeg_common.h"
#include "media/ffmpeg_own_file_demuxer.h"
#include "media/ffmpeg_shared_file_demuxer.h"

namespace colloquo {
namespace {

// Packets read per stream, at most: a forged header may list millions.
constexpr size_t kMaxPackets = 2000;
// Bytes per run on the shared file: a few packets each.
constexpr size_t kRunBytes = 256;

struct Packet {
  int64_t pos, dts, pts;
  int flags;
  std::string data;
  bool operator==(const Packet& o) const {
    return pos == o.pos && dts == o.dts && pts == o.pts && flags == o.flags && data == o.data;
  }
};

// Reads stream `index` to its end (or kMaxPackets), and a packet of
// `other`'s stream `other_index` after each when given.
std::vector<Packet> readAll(ffmpeg::Demuxer& demuxer, int index, int* end,
                            ffmpeg::Demuxer* other = nullptr, int other_index = -1) {
  std::vector<Packet> packets;
  ffmpeg::PacketPtr packet = ffmpeg::allocPacket();
  while (packets.size() < kMaxPackets) {
    *end = demuxer.read(index, packet.get());
    if (*end < 0) break;
    packets.push_back({packet->pos, packet->dts, packet->pts, packet->flags,
                       std::string(reinterpret_cast<const char*>(packet->data), packet->size)});
    av_packet_unref(packet.get());
    if (other != nullptr && other->read(other_index, packet.get()) == 0) {
      av_packet_unref(packet.get());
    }
  }
  return packets;
}

}  // namespace
}  // namespace colloquo

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  colloquo::fuzz::prepareMediaReading();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace colloquo;
  const std::string path = fuzz::writeScratchFile("input.mov", data, size);
  try {
    // Two streams, each read while the other moves the file, or one.
    int streams = 2;
    auto shared = ffmpeg::SharedFile::open(path, {0, 1});
    if (!shared) {
      streams = 1;
      shared = ffmpeg::SharedFile::open(path, {0});
    }
    if (!shared) return 0;
    for (int index = 0; index < streams; ++index) {
      const int other_index = streams == 2 ? 1 - index : index;
      int own_end = 0;
      int shared_end = 0;
      ffmpeg::OwnFileDemuxer own(path);
      own.want(index, true);
      const std::vector<Packet> expected = readAll(own, index, &own_end);
      ffmpeg::SharedFileDemuxer mine(shared, kRunBytes);
      ffmpeg::SharedFileDemuxer other(shared, kRunBytes);
      mine.want(index, true);
      other.want(other_index, true);
      const std::vector<Packet> got = readAll(mine, index, &shared_end, &other, other_index);
      fuzz::require(got == expected, "a shared file gave other packets",
                    std::to_string(got.size()) + " vs " + std::to_string(expected.size()) +
                        " packets of stream " + std::to_string(index));
      if (expected.size() < kMaxPackets) {
        fuzz::require(shared_end == own_end, "a shared file ended otherwise",
                      ffmpeg::errorText(shared_end) + " vs " + ffmpeg::errorText(own_end));
      }
    }
  } catch (const PlatformError&) {
  }
  return 0;
}
