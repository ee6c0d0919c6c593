// A demuxer on a file of its own hands each stream its packets whatever
// order the streams are read in.
#include "media/ffmpeg_own_file_demuxer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "testutil/demuxer_fixtures.h"

namespace colloquo::ffmpeg {
namespace {

using demuxer_test::Packet;
using demuxer_test::pcmMovie;
using demuxer_test::readAll;
using demuxer_test::Reading;
using demuxer_test::twoTrackMovie;

// Each stream read alone, from a demuxer that reads only it.
std::vector<Reading> eachAlone(const std::string& path) {
  std::vector<Reading> alone;
  for (int index = 0; index < 2; ++index) {
    OwnFileDemuxer demuxer(path);
    demuxer.want(index, true);
    alone.push_back(readAll(demuxer, index));
  }
  return alone;
}

// Reads streams 0 and 1 of `demuxer` together, `first_run` packets of
// stream 1 before the first of stream 0, then one of each in turn.
std::vector<Reading> together(OwnFileDemuxer& demuxer, size_t first_run) {
  std::vector<Reading> got(2);
  PacketPtr packet = allocPacket();
  auto one = [&](int index) {
    Reading& reading = got[index];
    if (reading.end < 0) return false;
    reading.end = demuxer.read(index, packet.get());
    if (reading.end < 0) return false;
    reading.packets.push_back({packet->pos, packet->dts, packet->pts, packet->duration,
                               packet->flags,
                               std::string(reinterpret_cast<const char*>(packet->data),
                                           packet->size),
                               ""});
    av_packet_unref(packet.get());
    return true;
  };
  for (size_t i = 0; i < first_run && one(1); ++i) {
  }
  for (bool any = true; any;) {
    const bool zero = one(0);
    const bool other = one(1);
    any = zero || other;
  }
  return got;
}

// What a reading gives without the side data, which together() leaves out.
std::vector<Packet> withoutSideData(std::vector<Packet> packets) {
  for (Packet& p : packets) p.side.clear();
  return packets;
}

TEST(OwnFileDemuxer, EachStreamGetsItsPacketsWhateverTheOrderOfReading) {
  const struct {
    const char* label;
    std::string path;
  } kFiles[] = {
      {"two AAC tracks, the second late", twoTrackMovie()},
      {"PCM and ALAC", pcmMovie()},
  };
  for (const auto& file : kFiles) {
    const std::vector<Reading> alone = eachAlone(file.path);
    ASSERT_GE(alone[0].packets.size(), 20u);
    ASSERT_GE(alone[1].packets.size(), 20u);
    // In turn; the whole of one stream first (the other's packets all wait);
    // and again after the file was opened anew.
    for (size_t first_run : {size_t{0}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(file.label) + (first_run == 0 ? ", in turn" : ", one first"));
      OwnFileDemuxer demuxer(file.path);
      demuxer.want(0, true);
      demuxer.want(1, true);
      for (int pass = 0; pass < 2; ++pass) {
        const std::vector<Reading> got = together(demuxer, first_run);
        for (int index = 0; index < 2; ++index) {
          EXPECT_EQ(got[index].packets, withoutSideData(alone[index].packets))
              << "stream " << index << ", pass " << pass;
          EXPECT_EQ(got[index].end, AVERROR_EOF);
        }
        demuxer.reopen();
      }
    }
  }
}

TEST(OwnFileDemuxer, ASeekMovesEveryStreamAndForgetsWhatWaited) {
  const std::string path = pcmMovie();
  const std::vector<Reading> alone = eachAlone(path);
  const int64_t middle = alone[0].packets.at(alone[0].packets.size() / 2).dts;
  // Each stream after the seek, read from a file that had not moved before.
  std::vector<Reading> expected;
  {
    OwnFileDemuxer fresh(path);
    fresh.want(0, true);
    fresh.want(1, true);
    ASSERT_TRUE(fresh.seek(0, middle));
    expected.push_back(readAll(fresh, 0));
    expected.push_back(readAll(fresh, 1));
  }
  ASSERT_FALSE(expected[1].packets.empty());
  EXPECT_GT(expected[1].packets[0].dts, alone[1].packets[0].dts) << "stream 1 moved too";

  OwnFileDemuxer demuxer(path);
  demuxer.want(0, true);
  demuxer.want(1, true);
  // Stream 1's first packets wait while stream 0 is read past them.
  readAll(demuxer, 0, 10);
  ASSERT_TRUE(demuxer.seek(0, middle));
  EXPECT_EQ(readAll(demuxer, 0).packets, expected[0].packets);
  EXPECT_EQ(readAll(demuxer, 1).packets, expected[1].packets);

  // A stream not wanted reads nothing.
  demuxer.reopen();
  demuxer.want(1, false);
  PacketPtr packet = allocPacket();
  EXPECT_EQ(demuxer.read(1, packet.get()), AVERROR_EOF);
}

}  // namespace
}  // namespace colloquo::ffmpeg
