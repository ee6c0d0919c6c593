#include "media/source_files.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/ffmpeg_internal.h"
#include "testutil/demuxer_fixtures.h"
#include "testutil/test_util.h"

namespace colloquo::ffmpeg {
namespace {

constexpr int kRate = 48000;
constexpr int kCount = kRate / 2;  // samples compared per reader
const OutputFormat kOutput{kRate, 2};

// Two lossless 20-s tracks in a file that is never shared (Matroska), so a
// chunk opens it for itself; at the output's rate, so that where decoding
// starts cannot change a sample.
std::string twoFlacTracks() {
  return testing::mediaFixture(
      "source-files-two-flac.mka",
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=20", "-f", "lavfi",
       "-i", "sine=frequency=660:sample_rate=48000:duration=20", "-map", "0", "-map", "1",
       "-c:a", "flac"});
}

AudioPlacement wholeTrack(const std::string& path, int stream) {
  AudioPlacement placement;
  for (const MediaTrack& track : openAsset(path).audioTracks) {
    if (track.streamIndex == stream) placement.track = track;
  }
  EXPECT_EQ(placement.track.streamIndex, stream) << path;
  placement.duration = placement.track.timeRange.duration;
  return placement;
}

int64_t length(const AudioPlacement& placement) { return samplesAt(placement.duration, kRate); }

std::vector<std::vector<float>> samplesFrom(PlacementReader& reader, int64_t from) {
  std::vector<std::vector<float>> out(2, std::vector<float>(kCount));
  float* planes[2] = {out[0].data(), out[1].data()};
  reader.mixInto(planes, 2, from, kCount, 1.0f);
  return out;
}

// Whichever demuxer a chunk gives a placement (one of its own on a shared
// file, or one opening of the file shared with the chunk's other placements
// of it, sought once for all), the placement reads what a reader on a file
// of its own reads.
TEST(SourceFiles, ChunkReadersReadWhatReadersOnFilesOfTheirOwnRead) {
  struct Read {
    int stream;
    double fromSeconds;
  };
  struct Case {
    std::string label;
    std::string path;
    bool shared;
    std::vector<Read> reads;
  };
  const Case cases[] = {
      {"not shared: one opening per file, a second for a stream placed twice", twoFlacTracks(),
       false, {{0, 8.0}, {1, 12.0}, {0, 3.0}}},
      {"not shared: one reader keeps the opening at the file's start", twoFlacTracks(), false,
       {{1, 10.0}, {0, 0.0}}},
      {"shared: a demuxer per placement", demuxer_test::pcmMovie(), true,
       {{0, 2.0}, {1, 3.0}, {0, 1.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<AudioPlacement> placements;
    std::vector<int> streams;
    for (const Read& read : c.reads) {
      placements.push_back(wholeTrack(c.path, read.stream));
      streams.push_back(read.stream);
    }
    ASSERT_EQ(SharedFile::open(c.path, streams) != nullptr, c.shared);

    const SourceFiles files(placements);
    SourceFiles::Chunk chunk(files);
    std::vector<std::unique_ptr<PlacementReader>> readers;
    for (size_t i = 0; i < placements.size(); ++i) {
      const auto from = samplesAt(c.reads[i].fromSeconds, kRate);
      readers.push_back(chunk.open(placements[i], kOutput, length(placements[i]), from));
    }
    chunk.seek();

    for (size_t i = 0; i < placements.size(); ++i) {
      SCOPED_TRACE("stream " + std::to_string(c.reads[i].stream) + " from " +
                   std::to_string(c.reads[i].fromSeconds) + " s");
      const auto from = samplesAt(c.reads[i].fromSeconds, kRate);
      PlacementReader alone(placements[i]);
      const double target = alone.start(kOutput, length(placements[i]), from);
      if (!std::isnan(target)) alone.seekTo(target);
      const auto expected = samplesFrom(alone, from);
      const auto got = samplesFrom(*readers[i], from);
      EXPECT_GT(std::fabs(expected[0][kCount / 2]) + std::fabs(expected[0][kCount / 2 + 1]), 0)
          << "the tone plays";
      EXPECT_TRUE(got == expected);
    }
  }
}

// The output format is planned from these, so they are what the decoders
// give, where a header says otherwise: an MPEG-4 file stores 2 channels for
// mono MP3, and Matroska the rate of Opus's input, not the 48 kHz it decodes
// to.
TEST(SourceFiles, FormatIsWhatTheStreamsDecodeTo) {
  const std::string opus = testing::mediaFixture(
      "source-files-opus.mka",
      {"-f", "lavfi", "-i", "aevalsrc=0.1*sin(2*PI*550*t)|0.1*sin(2*PI*660*t):s=32000:d=2",
       "-c:a", "libopus"});
  const std::string mp3_ac3 = demuxer_test::otherCodecs("mp3-ac3", "libmp3lame", "ac3");
  struct Case {
    std::string label;
    std::vector<AudioPlacement> placements;
    int rate;
    int channels;
  };
  const Case cases[] = {
      {"stereo opus in matroska", {wholeTrack(opus, 0)}, 48000, 2},
      {"mono mp3 in mp4", {wholeTrack(mp3_ac3, 0)}, 48000, 1},
      {"pcm at 48 kHz and alac at 16 kHz",
       {wholeTrack(demuxer_test::pcmMovie(), 1), wholeTrack(demuxer_test::pcmMovie(), 0)}, 48000,
       1},
      {"a track placed twice, and another file", {wholeTrack(twoFlacTracks(), 0),
       wholeTrack(twoFlacTracks(), 0), wholeTrack(opus, 0)}, 48000, 2},
      {"nothing placed", {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SourceFiles files(c.placements);
    EXPECT_EQ(files.highestRate(), c.rate);
    EXPECT_EQ(files.mostChannels(), c.channels);
  }
}

}  // namespace
}  // namespace colloquo::ffmpeg
