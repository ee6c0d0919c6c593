// Demuxers reading one shared file on their own places get exactly the
// packets that a file opened for each of them would give.
#include "media/ffmpeg_demuxer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testutil/test_util.h"

namespace colloquo::ffmpeg {
namespace {

using testing::mediaFixture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Two AAC tracks at different rates (so different time bases), each with
// the encoder's priming cut by an edit list; the second starts 2 s late.
// The index comes first, so that a cut copy still opens.
std::string twoTrackMovie() {
  return mediaFixture("demux-two-track.mov",
                      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6",
                       "-itsoffset", "2", "-f", "lavfi", "-i",
                       "sine=frequency=660:sample_rate=44100:duration=4", "-map", "0", "-map",
                       "1", "-c:a", "aac", "-movflags", "+faststart"});
}

// Uncompressed and lossless tracks, whose packets are chunks of samples.
std::string pcmMovie() {
  return mediaFixture("demux-pcm-alac.mov",
                      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=5",
                       "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=16000:duration=5",
                       "-map", "0", "-map", "1", "-c:a:0", "pcm_s16le", "-c:a:1", "alac"});
}

// Two 5-s tracks of an MPEG-4 file in `first` and `second` codecs.
std::string otherCodecs(const std::string& name, const std::string& first,
                        const std::string& second) {
  return mediaFixture("demux-" + name + ".mp4",
                      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=5",
                       "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000:duration=5",
                       "-map", "0", "-map", "1", "-c:a:0", first, "-c:a:1", second, "-strict",
                       "-2"});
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

std::ostream& operator<<(std::ostream& out, const Packet& p) {
  return out << "{pos " << p.pos << ", dts " << p.dts << ", " << p.data.size() << " bytes}";
}

struct Reading {
  std::vector<Packet> packets;
  int end = 0;  // what read() said last
};

// Reads stream `index` of `demuxer` until it ends or `limit` packets came,
// reading one packet of `other`'s stream `other_index` between every two
// (when given), so that a shared file moves elsewhere in between.
Reading readAll(Demuxer& demuxer, int index, size_t limit = SIZE_MAX,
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

// The time of the stream's packet half way through, in its ticks.
int64_t middleTicks(const std::string& path, int index) {
  Demuxer demuxer(path);
  demuxer.want(index, true);
  const Reading all = readAll(demuxer, index);
  return all.packets.at(all.packets.size() / 2).dts;
}

TEST(SharedInput, EachDemuxerReadsWhatAFileOfItsOwnGives) {
  TempDir dir;
  const std::string whole = readFile(twoTrackMovie());
  writeFile(dir / "cut.mov", whole.substr(0, whole.size() * 2 / 3));
  const struct {
    const char* label;
    std::string path;
  } kFiles[] = {
      {"two AAC tracks", twoTrackMovie()},
      {"PCM and ALAC", pcmMovie()},
      {"cut short", dir / "cut.mov"},
      // An edit list that starts inside the media: the packets before it
      // are read and marked to be dropped.
      {"trimmed by an edit list",
       mediaFixture("demux-trimmed.mov",
                    {"-ss", "0.5", "-i", twoTrackMovie(), "-map", "0", "-c", "copy"})},
      // Samples to skip at the start (Opus's pre-skip), and packets of
      // varying size.
      {"Opus and FLAC", otherCodecs("opus-flac", "libopus", "flac")},
  };
  for (const auto& file : kFiles) {
    for (int index = 0; index < 2; ++index) {
      SCOPED_TRACE(std::string(file.label) + ", stream " + std::to_string(index));
      const int other_index = 1 - index;
      auto shared = SharedInput::open(file.path, {0, 1});
      ASSERT_NE(shared, nullptr);

      Demuxer own(file.path);
      own.want(index, true);
      const Reading expected = readAll(own, index);
      ASSERT_GE(expected.packets.size(), 20u);
      EXPECT_EQ(expected.end, AVERROR_EOF);

      // Runs of one packet: every packet is found again after the other
      // demuxer moved the file.
      for (size_t run_bytes : {size_t{1}, Demuxer::kRunBytes}) {
        Demuxer mine(shared, run_bytes), other(shared, 1);
        mine.want(index, true);
        other.want(other_index, true);
        const Reading got = readAll(mine, index, SIZE_MAX, &other, other_index);
        EXPECT_EQ(got.packets, expected.packets) << "runs of " << run_bytes << " bytes";
        EXPECT_EQ(got.end, expected.end);
      }

      // After a seek, and back at the start.
      const int64_t middle = middleTicks(file.path, index);
      Demuxer own_seeking(file.path);
      own_seeking.want(index, true);
      ASSERT_TRUE(own_seeking.seek(index, middle));
      const Reading expected_after = readAll(own_seeking, index);

      Demuxer mine(shared, 1), other(shared, 1);
      mine.want(index, true);
      other.want(other_index, true);
      const Reading before = readAll(mine, index, 5, &other, other_index);
      ASSERT_TRUE(mine.seek(index, middle));
      const Reading after = readAll(mine, index, SIZE_MAX, &other, other_index);
      EXPECT_EQ(after.packets, expected_after.packets);
      mine.reopen();
      EXPECT_EQ(readAll(mine, index, SIZE_MAX, &other, other_index).packets, expected.packets);
    }
  }
}

// A copy of the two-track movie whose first track lists all its packets at
// one time (every duration in its time-to-sample table 0).
std::string timelessCopy(const std::string& folder) {
  std::string bytes = readFile(twoTrackMovie());
  const size_t table = bytes.find("stts");
  EXPECT_NE(table, std::string::npos);
  const auto count = static_cast<uint32_t>(static_cast<unsigned char>(bytes[table + 11]) |
                                           static_cast<unsigned char>(bytes[table + 10]) << 8);
  for (uint32_t i = 0; i < count; ++i) bytes.replace(table + 16 + 8 * i, 4, 4, '\0');
  const std::string path = folder + "/timeless.mov";
  writeFile(path, bytes);
  return path;
}

TEST(SharedInput, OnlyFilesWhoseHeaderListsEveryPacketAreShared) {
  TempDir dir;
  const std::string sine = "sine=frequency=440:sample_rate=48000:duration=3";
  const struct {
    const char* label;
    std::string path;
    std::vector<int> streams;
    bool shared;
  } kCases[] = {
      {"movie", twoTrackMovie(), {0, 1}, true},
      {"a stream the file lacks", twoTrackMovie(), {2}, false},
      {"packets listed at one time", timelessCopy(dir.path()), {0}, false},
      {"the other track of that file", timelessCopy(dir.path()), {1}, true},
      // Packets the demuxer parses again could be cut otherwise after a seek.
      {"MP3", otherCodecs("mp3-ac3", "libmp3lame", "ac3"), {0}, false},
      {"AC-3", otherCodecs("mp3-ac3", "libmp3lame", "ac3"), {1}, false},
      {"fragmented MPEG-4",
       mediaFixture("demux-fragmented.mp4",
                    {"-f", "lavfi", "-i", sine, "-c:a", "aac", "-movflags",
                     "frag_keyframe+empty_moov", "-frag_duration", "500000"}),
       {0},
       false},
      {"MPEG-TS", mediaFixture("demux-stream.ts", {"-f", "lavfi", "-i", sine, "-c:a", "aac"}),
       {0},
       false},
      {"Matroska", mediaFixture("demux-audio.mka", {"-f", "lavfi", "-i", sine, "-c:a", "aac"}),
       {0},
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SharedInput::open(c.path, c.streams) != nullptr, c.shared);
  }
}

}  // namespace
}  // namespace colloquo::ffmpeg
