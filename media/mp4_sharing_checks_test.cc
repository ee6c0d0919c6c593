// Which files demuxers on several threads may read through one opened input.
#include "media/mp4_sharing_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testutil/demuxer_fixtures.h"
#include "testutil/test_util.h"

namespace colloquo::ffmpeg {
namespace {

using demuxer_test::otherCodecs;
using demuxer_test::twoTrackMovie;
using testing::mediaFixture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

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

TEST(Mp4SharingChecks, OnlyFilesWhoseHeaderListsEveryPacketAreShared) {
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
    InputPtr input = openInput(c.path, true);
    EXPECT_EQ(qualifiesForSharing(c.path, input.get(), c.streams), c.shared);
  }
}

}  // namespace
}  // namespace colloquo::ffmpeg
