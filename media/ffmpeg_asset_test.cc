/*
 * Builds small media files with ffmpeg arguments and checks what ffmpeg::openAsset reports about
 * them. The helpers at the top produce argument lists, the fixture functions join these and hand
 * them to mediaFixture, and each test opens the resulting path and compares tracks, times,
 * transforms or codec tags with known values. Argument order matters throughout: it decides which
 * input an option applies to and which stream index a track gets. The last tests feed damaged,
 * missing or misleading paths and check either for a NaN duration or for the exact text of the
 * PlatformError.
 */
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "media/ffmpeg_internal.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::mediaFixture;

// Packs the characters with the first in the highest byte, so code("avc1") is 0x61766331. The
// parameter is an array of five, four characters and the terminating zero, so a literal of another
// length does not compile. The uint8_t casts keep a negative char from spreading its sign over the
// higher bytes.
constexpr uint32_t code(const char (&text)[5]) {
  return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
         (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

// Each call adds one input, so its place in join decides the number that -map uses for it.
// std::to_string writes six decimals: 2 becomes "2.000000".
std::vector<std::string> sine(double seconds, int frequency = 440) {
  return {"-f", "lavfi", "-i",
          "sine=frequency=" + std::to_string(frequency) + ":duration=" + std::to_string(seconds)};
}

std::vector<std::string> picture(const std::string& size, double seconds) {
  return {"-f", "lavfi", "-i",
          "testsrc=size=" + size + ":rate=25:duration=" + std::to_string(seconds)};
}

// Order is kept because ffmpeg applies an option to the next input or output named after it;
// moving a part can change the meaning of its neighbours.
std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The picture is input 0 and the sines are inputs 1 to 3. The explicit -map options are needed
// because ffmpeg by default takes only one audio stream; they also fix the order as video 0, audio
// 1, 2, 3.
std::string threeTrackMovie() {
  return mediaFixture("asset-three-audio.mp4",
                      join({picture("160x120", 2), sine(2, 300), sine(2, 500), sine(2, 700),
                            {"-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:a",
                             "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}}));
}

std::string audioOnlyMovie() {
  return mediaFixture("asset-audio-only.mov", join({sine(2), {"-c:a", "aac"}}));
}

std::string videoOnlyMovie() {
  return mediaFixture("asset-video-only.mp4",
                      join({picture("160x120", 2), {"-c:v", "libx264", "-pix_fmt", "yuv420p"}}));
}

// Width and height differ so that a test can tell a swapped size from a correct one.
std::string uprightMovie() {
  return mediaFixture("asset-upright.mp4",
                      join({picture("320x180", 1), sine(1),
                            {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}}));
}

// The rotation lands in the track header only through a stream copy.
std::string rotatedMovie() {
  // The stream specifier limits the rotation to the first video stream, so the audio track should
  // keep the identity transform.
  return mediaFixture("asset-rotated.mp4",
                      {"-i", uprightMovie(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
}

// The tag is forced because ffmpeg would otherwise store HEVC as hev1, and the codec tag test
// expects hvc1.
std::string hevcMovie() {
  return mediaFixture("asset-hevc.mov",
                      join({picture("64x64", 1),
                            {"-c:v", "libx265", "-x265-params", "log-level=none", "-tag:v", "hvc1",
                             "-pix_fmt", "yuv420p"}}));
}

// The second audio track is shifted 12 s later, which the muxer writes as a
// leading empty edit.
std::string lateTrackMovie(const std::string& extension) {
  // -itsoffset affects only the input that follows it, so it must stand between the two sines. The
  // extension selects the container.
  return mediaFixture("asset-late." + extension,
                      join({sine(3, 440), {"-itsoffset", "12"}, sine(3, 880),
                            {"-map", "0:a", "-map", "1:a", "-c:a", "aac"}}));
}

std::string coverArtM4A() {
  // Audio is mapped first and so becomes stream 0. The single picture becomes stream 1, marked
  // attached_pic, which is what sets a cover apart from a real video track.
  return mediaFixture("asset-cover.m4a",
                      join({sine(2), {"-f", "lavfi", "-i", "color=c=red:s=64x64:d=1", "-map", "0:a",
                                      "-map", "1:v", "-c:a", "aac", "-c:v", "png", "-frames:v", "1",
                                      "-disposition:v", "attached_pic"}}));
}

std::string coverArtMP3() {
  return mediaFixture("asset-cover.mp3",
                      join({sine(2), {"-f", "lavfi", "-i", "color=c=red:s=64x64:d=1", "-map", "0:a",
                                      "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "mjpeg",
                                      "-frames:v", "1", "-disposition:v", "attached_pic"}}));
}

std::string plainWAV() { return mediaFixture("asset-plain.wav", sine(2)); }
std::string adtsAAC() { return mediaFixture("asset-adts.aac", join({sine(2), {"-c:a", "aac"}})); }
// Leaves out the Xing header, where the frame count would be stored, so the duration has to come
// from elsewhere.
std::string mp3WithoutFrameCount() {
  return mediaFixture("asset-no-xing.mp3",
                      join({sine(2), {"-c:a", "libmp3lame", "-write_xing", "0"}}));
}
// empty_moov writes a header that lists no samples, and frag_keyframe puts the samples in
// fragments starting at video key frames. Track lengths therefore cannot be read from the header's
// sample tables.
std::string fragmentedMovie() {
  return mediaFixture("asset-fragmented.mp4",
                      join({picture("160x120", 3), sine(3),
                            {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags",
                             "frag_keyframe+empty_moov"}}));
}
// A length of zero stops the output before any sample, leaving a container without media.
std::string emptyM4A() {
  return mediaFixture("asset-empty.m4a",
                      {"-f", "lavfi", "-i", "anullsrc", "-t", "0", "-c:a", "aac"});
}

// Streams of each kind, in file order, with durations from the headers or,
// for raw formats, from what the demuxer can tell.
TEST(MediaAsset, TracksAndDurationsPerFormat) {
  struct Case {
    std::string label;
    std::string path;
    // Indices count all streams of the file, not just those of one kind: audio after one video
    // stream starts at 1.
    std::vector<int> audio_streams;
    std::vector<int> video_streams;
    double duration;
    // Allows for codec padding: an AAC frame of 1024 samples at 44100 Hz lasts about 23 ms, which
    // fits within 0.03. PCM has no such frames, hence the tight 0.001 for WAV.
    double tolerance;
  };
  // The whole array is built before the loop, so every fixture is made before the first file is
  // opened. The last row has zero tolerance: its duration must be exactly 0, and NaN would fail.
  const Case cases[] = {
      {"one audio track (m4a)", testing::sineM4A(1.0), {0}, {}, 1.0, 0.03},
      {"two audio tracks (mov)", testing::twoTrackMovie(), {1, 2}, {0}, 3.0, 0.03},
      {"three audio tracks (mp4)", threeTrackMovie(), {1, 2, 3}, {0}, 2.0, 0.03},
      {"audio only (mov)", audioOnlyMovie(), {0}, {}, 2.0, 0.03},
      {"video only (mp4)", videoOnlyMovie(), {}, {0}, 2.0, 0.01},
      {"cover art in m4a", coverArtM4A(), {0}, {}, 2.0, 0.03},
      {"cover art in mp3", coverArtMP3(), {0}, {}, 2.0, 0.07},
      {"wav", plainWAV(), {0}, {}, 2.0, 0.001},
      {"adts aac", adtsAAC(), {0}, {}, 2.0, 0.1},
      {"mp3 without a frame count", mp3WithoutFrameCount(), {0}, {}, 2.0, 0.07},
      {"fragmented mp4", fragmentedMovie(), {1}, {0}, 3.0, 0.1},
      {"no samples at all", emptyM4A(), {}, {}, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MediaAsset asset = ffmpeg::openAsset(c.path);
    EXPECT_EQ(asset.path, c.path);
    EXPECT_NEAR(asset.durationSeconds, c.duration, c.tolerance);
    std::vector<int> audio, video;
    for (const auto& track : asset.audioTracks) {
      EXPECT_EQ(track.assetPath, c.path);
      EXPECT_GT(track.timeRange.duration, 0);
      // The small margin absorbs floating-point rounding when start and duration are added.
      EXPECT_LE(track.timeRange.end(), asset.durationSeconds + 1e-6);
      audio.push_back(track.streamIndex);
    }
    for (const auto& track : asset.videoTracks) video.push_back(track.streamIndex);
    // Compares order as well as content, so tracks must be listed in file order.
    EXPECT_EQ(audio, c.audio_streams);
    EXPECT_EQ(video, c.video_streams);
  }
}

TEST(MediaAsset, TrackStartingLateStartsAtItsEmptyEdit) {
  for (const std::string extension : {"mp4", "mov"}) {
    SCOPED_TRACE(extension);
    MediaAsset asset = ffmpeg::openAsset(lateTrackMovie(extension));
    ASSERT_EQ(asset.audioTracks.size(), 2u);
    EXPECT_NEAR(asset.audioTracks[0].timeRange.start, 0.0, 0.001);
    EXPECT_NEAR(asset.audioTracks[0].timeRange.duration, 3.0, 0.03);
    // AAC's encoder delay moves the first sample a few milliseconds earlier.
    EXPECT_NEAR(asset.audioTracks[1].timeRange.start, 12.0, 0.05);
    EXPECT_NEAR(asset.audioTracks[1].timeRange.duration, 3.0, 0.05);
    // The asset lasts until its latest track ends, 12 + 3 = 15 s, not the 6 s of sound it
    // contains.
    EXPECT_NEAR(asset.durationSeconds, 15.0, 0.05);
  }
}

TEST(MediaAsset, DisplayMatrixBecomesTheTrackTransform) {
  MediaAsset upright = ffmpeg::openAsset(uprightMovie());
  ASSERT_EQ(upright.videoTracks.size(), 1u);
  EXPECT_EQ(upright.videoTracks[0].naturalWidth, 320);
  EXPECT_EQ(upright.videoTracks[0].naturalHeight, 180);
  EXPECT_EQ(upright.videoTracks[0].transform, (std::array<double, 4>{1, 0, 0, 1}));

  // ffmpeg writes "rotate=90" as the track header matrix [0 -1; 1 0], which
  // maps (x, y) to (y, -x).
  MediaAsset rotated = ffmpeg::openAsset(rotatedMovie());
  ASSERT_EQ(rotated.videoTracks.size(), 1u);
  // The size stays as coded, 320 by 180; the quarter turn shows only in the transform.
  EXPECT_EQ(rotated.videoTracks[0].naturalWidth, 320);
  EXPECT_EQ(rotated.videoTracks[0].naturalHeight, 180);
  // With {a, b, c, d}, x becomes a*x + c*y and y becomes b*x + d*y. Here the corner (320, 0) goes
  // to (0, -320).
  EXPECT_EQ(rotated.videoTracks[0].transform, (std::array<double, 4>{0, -1, 1, 0}));
  ASSERT_EQ(rotated.audioTracks.size(), 1u);
  EXPECT_EQ(rotated.audioTracks[0].transform, (std::array<double, 4>{1, 0, 0, 1}));
}

// The code as the file stores it; containers that store none (or only a
// number, as WAV does) get the code of their codec.
TEST(MediaAsset, CodecTags) {
  struct Case {
    std::string label;
    std::string path;
    bool video;
    uint32_t expected;
  };
  const Case cases[] = {
      {"h264 video in mp4", uprightMovie(), true, code("avc1")},
      {"aac audio in mp4", uprightMovie(), false, code("mp4a")},
      {"hevc stored as hvc1", hevcMovie(), true, code("hvc1")},
      {"h264 in fragmented mp4", fragmentedMovie(), true, code("avc1")},
      {"mp3 (no tag stored)", coverArtMP3(), false, code(".mp3")},
      {"wav (numeric tag)", plainWAV(), false, code("sowt")},
      {"adts aac (no tag stored)", adtsAAC(), false, code("mp4a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MediaAsset asset = ffmpeg::openAsset(c.path);
    // Refers to a list inside asset, so asset must outlive it.
    const auto& tracks = c.video ? asset.videoTracks : asset.audioTracks;
    ASSERT_FALSE(tracks.empty());
    EXPECT_EQ(tracks[0].codecTag, c.expected);
    EXPECT_TRUE(tracks[0].hasFormatDescription);
  }
}

// Raw AAC cut short inside its first frame has no length to tell: the
// duration is not a number (the probe refuses it), not a guess.
TEST(MediaAsset, UnknowableDurationIsNotANumber) {
  testing::TempDir dir;
  std::string bytes = testing::readFile(adtsAAC());
  std::string cut = dir / "cut.aac";
  // Keeps the start of the first frame but not its end.
  testing::writeFile(cut, bytes.substr(0, 50));
  MediaAsset asset = ffmpeg::openAsset(cut);
  // NaN is unequal even to itself, so an equality check could not test this.
  EXPECT_TRUE(std::isnan(asset.durationSeconds));
}

TEST(MediaAsset, UnreadableFilesFailWithTheirPathAndFFmpegsReason) {
  testing::TempDir dir;
  std::string movie = testing::readFile(uprightMovie());
  testing::writeFile(dir / "empty.mp4", "");
  testing::writeFile(dir / "notes.mov", "These are meeting notes, not a movie.\n");
  testing::writeFile(dir / "random.m4a", std::string(4096, '\x5a'));
  // ffmpeg writes the movie header last, so the first half has none.
  testing::writeFile(dir / "half.mp4", movie.substr(0, movie.size() / 2));
  // A folder with a movie's extension exists and can be found, so its error must differ from that
  // of a missing file.
  std::filesystem::create_directory(dir / "folder.mov");
  struct Case {
    std::string path;
    std::string message;
  };
  // The reason is part of the literal joined to dir, so each message reads as the full path, a
  // colon and the reason.
  const Case cases[] = {
      {dir / "missing.mov", dir / "missing.mov: No such file or directory"},
      {dir / "empty.mp4", dir / "empty.mp4: Invalid data found when processing input"},
      {dir / "notes.mov", dir / "notes.mov: Invalid data found when processing input"},
      {dir / "random.m4a", dir / "random.m4a: Invalid data found when processing input"},
      {dir / "half.mp4", dir / "half.mp4: Invalid data found when processing input"},
      {dir / "folder.mov", dir / "folder.mov: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      ffmpeg::openAsset(c.path);
      // Reached only when openAsset returns without throwing. The failure is not fatal, so the
      // remaining paths are still tried.
      ADD_FAILURE() << "opened";
    } catch (const PlatformError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// A path names a file, never an FFmpeg protocol: "data:" would otherwise
// decode the media written into the name itself.
TEST(MediaAsset, PathIsNeverReadAsAProtocol) {
  const std::string url = "data:audio/wav;base64,UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQAAAAA=";
  try {
    ffmpeg::openAsset(url);
    ADD_FAILURE() << "opened the name as data";
  } catch (const PlatformError& error) {
    // The full string must come back as the path with the reason for a missing file, which shows
    // it was looked up as a file name.
    EXPECT_EQ(std::string(error.what()), url + ": No such file or directory");
  }
}

}  // namespace
}  // namespace colloquo
