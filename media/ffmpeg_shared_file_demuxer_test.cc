// Demuxers reading one shared file on their own places get exactly the
// packets that a file opened for each of them would give.
#include "media/ffmpeg_shared_file_demuxer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/ffmpeg_own_file_demuxer.h"
#include "testutil/demuxer_fixtures.h"
#include "testutil/test_util.h"

namespace colloquo::ffmpeg {
namespace {

using demuxer_test::otherCodecs;
using demuxer_test::pcmMovie;
using demuxer_test::readAll;
using demuxer_test::Reading;
using demuxer_test::twoTrackMovie;
using testing::mediaFixture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The time of the stream's packet half way through, in its ticks.
int64_t middleTicks(const std::string& path, int index) {
  OwnFileDemuxer demuxer(path);
  demuxer.want(index, true);
  const Reading all = readAll(demuxer, index);
  return all.packets.at(all.packets.size() / 2).dts;
}

TEST(SharedFile, EachDemuxerReadsWhatAFileOfItsOwnGives) {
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
      auto shared = SharedFile::open(file.path, {0, 1});
      ASSERT_NE(shared, nullptr);

      OwnFileDemuxer own(file.path);
      own.want(index, true);
      const Reading expected = readAll(own, index);
      ASSERT_GE(expected.packets.size(), 20u);
      EXPECT_EQ(expected.end, AVERROR_EOF);

      // Runs of one packet: every packet is found again after the other
      // demuxer moved the file.
      for (size_t run_bytes : {size_t{1}, SharedFileDemuxer::kRunBytes}) {
        SharedFileDemuxer mine(shared, run_bytes), other(shared, 1);
        mine.want(index, true);
        other.want(other_index, true);
        const Reading got = readAll(mine, index, SIZE_MAX, &other, other_index);
        EXPECT_EQ(got.packets, expected.packets) << "runs of " << run_bytes << " bytes";
        EXPECT_EQ(got.end, expected.end);
      }

      // After a seek, and back at the start.
      const int64_t middle = middleTicks(file.path, index);
      OwnFileDemuxer own_seeking(file.path);
      own_seeking.want(index, true);
      ASSERT_TRUE(own_seeking.seek(index, middle));
      const Reading expected_after = readAll(own_seeking, index);

      SharedFileDemuxer mine(shared, 1), other(shared, 1);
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

// A file that fails the sharing checks (mp4_sharing_checks_test.cc has them
// all) is not opened for sharing.
TEST(SharedFile, IsNotOpenedForAFileThatFailsTheChecks) {
  EXPECT_EQ(SharedFile::open(otherCodecs("mp3-ac3", "libmp3lame", "ac3"), {0}), nullptr);
  EXPECT_EQ(SharedFile::open(twoTrackMovie(), {2}), nullptr);
}

}  // namespace
}  // namespace colloquo::ffmpeg
