// The media files the demuxer and sharing-check tests read, and
// the record of a packet they compare.
#ifndef COLLOQUO_TESTUTIL_DEMUXER_FIXTURES_H_
#define COLLOQUO_TESTUTIL_DEMUXER_FIXTURES_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "media/ffmpeg_common.h"
#include "media/ffmpeg_demuxer.h"
#include "testutil/test_util.h"

namespace colloquo::ffmpeg::demuxer_test {

// Two AAC tracks at different rates (so different time bases), each with
// the encoder's priming cut by an edit list; the second starts 2 s late.
// The index comes first, so that a cut copy still opens.
inline std::string twoTrackMovie() {
  return testing::mediaFixture(
      "demux-two-track.mov",
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6", "-itsoffset", "2",
       "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=44100:duration=4", "-map", "0",
       "-map", "1", "-c:a", "aac", "-movflags", "+faststart"});
}

// Uncompressed and lossless tracks, whose packets are chunks of samples.
inline std::string pcmMovie() {
  return testing::mediaFixture(
      "demux-pcm-alac.mov",
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=5", "-f", "lavfi",
       "-i", "sine=frequency=660:sample_rate=16000:duration=5", "-map", "0", "-map", "1",
       "-c:a:0", "pcm_s16le", "-c:a:1", "alac"});
}

// Two 5-s tracks of an MPEG-4 file in `first` and `second` codecs.
inline std::string otherCodecs(const std::string& name, const std::string& first,
                               const std::string& second) {
  return testing::mediaFixture(
      "demux-" + name + ".mp4",
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=5", "-f", "lavfi",
       "-i", "sine=frequency=660:sample_rate=48000:duration=5", "-map", "0", "-map", "1",
       "-c:a:0", first, "-c:a:1", second, "-strict", "-2"});
}

struct Packet {
  int64_t pos, dts, pts, duration;
  int flags;
  std::string data;
  std::string side;  // the skip-samples side data, if any

  bool operator==(const Packet& o) const {
    return pos == o.pos && dts == o.dts && pts == o.pts && duration == o.duration &&
           flags == o.flags && data == o.data && side == o.side;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Packet& p) {
  return out << "{pos " << p.pos << ", dts " << p.dts << ", " << p.data.size() << " bytes}";
}

struct Reading {
  std::vector<Packet> packets;
  int end = 0;  // what read() said last
};

// Reads stream `index` of `demuxer` until it ends or `limit` packets came,
// reading one packet of `other`'s stream `other_index` between every two
// (when given), so that a shared file moves elsewhere in between.
inline Reading readAll(Demuxer& demuxer, int index, size_t limit = SIZE_MAX,
                       Demuxer* other = nullptr, int other_index = -1) {
  Reading reading;
  PacketPtr packet = allocPacket();
  PacketPtr scratch = allocPacket();
  while (reading.packets.size() < limit) {
    reading.end = demuxer.read(index, packet.get());
    if (reading.end < 0) break;
    size_t side_size = 0;
    const uint8_t* side =
        av_packet_get_side_data(packet.get(), AV_PKT_DATA_SKIP_SAMPLES, &side_size);
    reading.packets.push_back(
        {packet->pos, packet->dts, packet->pts, packet->duration, packet->flags,
         std::string(reinterpret_cast<const char*>(packet->data), packet->size),
         side ? std::string(reinterpret_cast<const char*>(side), side_size) : ""});
    av_packet_unref(packet.get());
    if (other != nullptr && other->read(other_index, scratch.get()) == 0) {
      av_packet_unref(scratch.get());
    }
  }
  return reading;
}

}  // namespace colloquo::ffmpeg::demuxer_test

#endif  // COLLOQUO_TESTUTIL_DEMUXER_FIXTURES_H_
