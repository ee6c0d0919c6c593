/*
 * Checks the frame generator from newFrameGenerator end to end, on small movies whose pictures
 * show which frame, orientation or size came back. The picture tests build a movie through
 * mediaFixture, ask imageAt for a time, decode the PNG it returns with decodePNG, and compare
 * pixels, dimensions, color type or actualSeconds with values that follow from how the movie was
 * made. The failure tests compare the whole text of the PlatformError, file name included.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "library/errors.h"
#include "media/ffmpeg_common.h"
#include "media/ffmpeg_internal.h"
#include "media/media_framework.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::mediaFixture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A decoded PNG: packed RGB or RGBA rows.
struct Picture {
  // Zero doubles as the mark of a failed decode: the early exits of decodePNG return the picture
  // untouched, and frameNumber tests for it.
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;
  // Rows follow each other without padding, so in a 64 pixel wide RGB picture at(5, 2, 1) reads
  // byte (2 * 64 + 5) * 3 + 1 = 400. The caller keeps x, y and channel inside the picture.
  int at(int x, int y, int channel = 0) const {
    return pixels[(static_cast<size_t>(y) * width + x) * channels + channel];
  }
};

// PNG color type from the IHDR chunk: 2 = RGB, 6 = RGBA.
int pngColorType(const std::string& png) {
  // The signature takes 8 bytes, the chunk's length and type 8, width and height 8 and the bit
  // depth 1, which puts the color type at offset 25. A shorter string gives -1, which equals no
  // color type.
  return png.size() > 25 ? static_cast<uint8_t>(png[25]) : -1;
}

// A PNG is a single packet that yields a single frame, so one send and one receive are enough.
Picture decodePNG(const std::string& png) {
  using namespace ffmpeg;
  Picture picture;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  CodecPtr context(avcodec_alloc_context3(codec));
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return picture;
  PacketPtr packet = allocPacket();
  // av_new_packet adds the zeroed padding that decoders may read beyond the data, which is why the
  // bytes are copied instead of pointing the packet at the string.
  if (av_new_packet(packet.get(), static_cast<int>(png.size())) < 0) return picture;
  std::copy(png.begin(), png.end(), packet->data);
  FramePtr frame = allocFrame();
  if (avcodec_send_packet(context.get(), packet.get()) < 0 ||
      avcodec_receive_frame(context.get(), frame.get()) < 0) {
    return picture;
  }
  // Other pixel formats, such as grey or palette, also end as an empty picture, since at() assumes
  // one byte per channel in packed pixels.
  if (frame->format != AV_PIX_FMT_RGB24 && frame->format != AV_PIX_FMT_RGBA) return picture;
  picture.width = frame->width;
  picture.height = frame->height;
  picture.channels = frame->format == AV_PIX_FMT_RGBA ? 4 : 3;
  for (int y = 0; y < frame->height; ++y) {
    // A decoded row can be longer in memory than its pixels, so the step is linesize and only
    // width * channels bytes of each row are kept.
    const uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
    picture.pixels.insert(picture.pixels.end(), row, row + frame->width * picture.channels);
  }
  return picture;
}

MediaTrack videoTrack(const std::string& path, int stream_index = 0) {
  MediaTrack track;
  track.assetPath = path;
  track.streamIndex = stream_index;
  return track;
}

// 12 frames at 4 fps (one every 0.25 s), frame N a flat grey of 16N + 8, in
// groups of four pictures with B-frames, so a keyframe is decoded before the
// frame shown just ahead of it.
// From 640x360 on the decoder runs on several threads.
std::string numberedFrames(const std::string& extension, const std::string& size = "64x48") {
  // Size and extension are part of the fixture's name, so each variant has a name of its own.
  return mediaFixture(
      "frames-numbered-" + size + "." + extension,
      {"-f", "lavfi", "-i", "color=black:s=" + size + ":r=4:d=3,format=gray,geq=lum='N*16+8'",
       "-pix_fmt", "yuv420p", "-c:v", "libx264", "-qp", "10", "-g", "4", "-x264-params",
       "bframes=2:b-adapt=0:scenecut=0:b-pyramid=none"});
}

// Reverses the grey of 16N + 8 at the centre pixel. Rounding absorbs coding loss of less than 8
// levels: frame 5 is drawn as 88, and a decoded 91 gives 83 / 16 = 5.19, still 5. An unreadable
// PNG gives -1, which no request expects.
int frameNumber(const FrameImage& image) {
  Picture picture = decodePNG(image.png);
  if (picture.width == 0) return -1;
  return static_cast<int>(
      std::lround((picture.at(picture.width / 2, picture.height / 2) - 8) / 16.0));
}

// Presentation time of the first frame, in seconds (MPEG-TS starts late).
double streamStart(const std::string& path) {
  // Looks at stream 0, the same one videoTrack picks by default, and takes a stream without a
  // start time as starting at 0.
  ffmpeg::InputPtr input = ffmpeg::openInput(path, true);
  AVStream* stream = input->streams[0];
  return stream->start_time == AV_NOPTS_VALUE
             ? 0
             : ffmpeg::seconds(stream->start_time, stream->time_base);
}

struct FrameRequest {
  double seconds;  // on the file's time line, after its start
  int frame;       // expected frame number
};

// Requests in an order that moves forward inside a group, across groups,
// backwards, repeats a time and runs past the end.
const FrameRequest kRequests[] = {
    {0.0, 0},       {0.2499999, 0}, {0.25, 1},   {0.26, 1}, {0.7499999, 2},
    {0.75, 3},      {0.9999999, 3}, {1.0, 4},    {1.0, 4},  {2.2499999, 8},
    {2.75, 11},     {5.0, 11},      {2.999, 11}, {0.5, 2},  {0.0, 0},
    {1.7499999, 6}, {1.75, 7},      {0.9, 3},    {2.0, 8},  {1.5, 6},
};

// Frame N is on screen from N * 0.25 s until the next one, so 2.2499999 still belongs to frame 8,
// shown since 2.0, and 5.0 stays on the last frame, 11. The requests just below 1.0 matter most:
// they want frame 3, although keyframe 4 comes earlier in decoding order.
TEST(SlowFramesGenerator, ReturnsTheFrameDisplayedAtEachTime) {
  const struct {
    const char* extension;
    const char* size;
  } kFiles[] = {
      {"mp4", "64x48"}, {"mov", "64x48"}, {"ts", "64x48"}, {"mkv", "64x48"}, {"mp4", "640x360"}};
  for (const auto& file : kFiles) {
    std::string path = numberedFrames(file.extension, file.size);
    std::string extension = std::string(file.extension) + " " + file.size;
    double start = streamStart(path);
    // The bound of 1280 is above both sizes, so no scaling takes part in this test.
    auto shared = ffmpeg::newFrameGenerator(videoTrack(path), 1280);
    for (const auto& request : kRequests) {
      double t = start + request.seconds;
      std::string label = extension + " at " + std::to_string(request.seconds);
      // One generator for the whole sequence, and a fresh one per request:
      // the decoder's position must never change the answer.
      FrameImage image = shared->imageAt(t);
      FrameImage fresh = ffmpeg::newFrameGenerator(videoTrack(path), 1280)->imageAt(t);
      EXPECT_EQ(frameNumber(image), request.frame) << label;
      EXPECT_EQ(frameNumber(fresh), request.frame) << label << " (fresh)";
      // The reported time is that of the frame and not of the request: asking for 0.9 s gives
      // frame 3 and start + 0.75.
      EXPECT_NEAR(image.actualSeconds, start + request.frame * 0.25, 1e-9) << label;
      // Compared exactly, without a tolerance: both generators return the same frame, so its time
      // must be the same double.
      EXPECT_EQ(image.actualSeconds, fresh.actualSeconds) << label;
    }
  }
}

TEST(SlowFramesGenerator, TimeBeforeTheFirstFrameGivesTheFirstFrame) {
  std::string path = numberedFrames("ts");
  double start = streamStart(path);
  // Without a late start the time 0.0 below would not lie before the first frame, and the loop
  // would prove nothing.
  ASSERT_GT(start, 0.5);
  auto generator = ffmpeg::newFrameGenerator(videoTrack(path), 1280);
  for (double t : {0.0, start - 0.001, start}) {
    FrameImage image = generator->imageAt(t);
    EXPECT_EQ(frameNumber(image), 0) << "at " << t;
    EXPECT_DOUBLE_EQ(image.actualSeconds, start) << "at " << t;
  }
}

// 64x32 black with a white 16x16 square in the coded picture's top-left corner,
// stored with a display rotation.
std::string rotatedMarker(int degrees) {
  std::string plain =
      mediaFixture("frames-marker.mp4",
                   {"-f", "lavfi", "-i",
                    "color=black:s=64x32:r=4:d=1,drawbox=x=0:y=0:w=16:h=16:color=white:t=fill",
                    "-pix_fmt", "yuv420p", "-c:v", "libx264"});
  // The unrotated movie is both the case of 0 degrees and the input for the other angles.
  if (degrees == 0) return plain;
  // Copying the stream leaves the coded pictures as they were, with the square still at top left;
  // only the rotation stored beside them differs.
  return mediaFixture(
      "frames-marker-" + std::to_string(degrees) + ".mp4",
      {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(degrees)});
}

// Coarse map of bright areas in 8x8 cells, for comparing picture layouts.
std::string brightCells(const Picture& picture) {
  // Samples the first channel at the middle of each cell, away from edges that coding may blur. A
  // 64x32 picture gives 4 lines of 8 characters, and the 16x16 square covers 2 by 2 cells.
  std::string map;
  for (int y = 4; y < picture.height; y += 8) {
    for (int x = 4; x < picture.width; x += 8) map += picture.at(x, y) > 128 ? '#' : '.';
    map += '\n';
  }
  return map;
}

TEST(SlowFramesGenerator, TurnsThePictureUprightLikeFFmpeg) {
  for (int degrees : {0, 90, 180, 270}) {
    std::string path = rotatedMarker(degrees);
    Picture ours = decodePNG(ffmpeg::newFrameGenerator(videoTrack(path), 1280)->imageAt(0).png);
    // ffmpeg's own automatic rotation is the reference.
    std::string reference =
        mediaFixture("frames-marker-" + std::to_string(degrees) + "-ffmpeg.png",
                     {"-i", path, "-frames:v", "1", "-update", "1", "-pix_fmt", "rgb24"});
    Picture theirs = decodePNG(readFile(reference));
    // A turn by 90 or 270 degrees swaps the sides, so 64x32 is shown as 32x64.
    bool quarter = degrees % 180 != 0;
    EXPECT_EQ(ours.width, quarter ? 32 : 64) << degrees;
    EXPECT_EQ(ours.height, quarter ? 64 : 32) << degrees;
    EXPECT_EQ(ours.width, theirs.width) << degrees;
    EXPECT_EQ(ours.height, theirs.height) << degrees;
    std::string cells = brightCells(ours);
    EXPECT_EQ(cells, brightCells(theirs)) << degrees;
    // Two blank maps would also be equal, so the square's four cells are counted as well.
    EXPECT_EQ(std::count(cells.begin(), cells.end(), '#'), 4) << degrees << "\n" << cells;
  }
}

// The longer displayed side is brought down to max_size and the other follows, rounded: 1000x3000
// gives 1000 * 1280 / 3000 = 426.7, so 427, and 64x48 within 10 gives 7.5, so 8. Rotation counts
// first: 1920x1080 turned by 90 degrees is shown as 1080x1920 and becomes 720x1280.
TEST(SlowFramesGenerator, ScalesDownToFitTheBoundKeepingTheAspectRatio) {
  const struct {
    const char* size;
    const char* rotate;  // nullptr: no display rotation
    int max_size;
    int width;
    int height;
  } kCases[] = {
      {"2560x720", nullptr, 1280, 1280, 360},  {"1920x1080", "90", 1280, 720, 1280},
      {"1000x3000", nullptr, 1280, 427, 1280}, {"64x48", nullptr, 1280, 64, 48},  // never scaled up
      {"64x48", nullptr, 10, 10, 8},
  };
  for (const auto& c : kCases) {
    std::string name = std::string("frames-size-") + c.size + ".mp4";
    std::string path =
        mediaFixture(name, {"-f", "lavfi", "-i", std::string("testsrc2=s=") + c.size + ":r=1:d=1",
                            "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"});
    if (c.rotate != nullptr) {
      path = mediaFixture(
          std::string("frames-size-") + c.size + "-rot" + c.rotate + ".mp4",
          {"-i", path, "-c", "copy", "-metadata:s:v:0", std::string("rotate=") + c.rotate});
    }
    std::string label = std::string(c.size) + " rotate " + (c.rotate ? c.rotate : "0") + " max " +
                        std::to_string(c.max_size);
    FrameImage image = ffmpeg::newFrameGenerator(videoTrack(path), c.max_size)->imageAt(0);
    Picture picture = decodePNG(image.png);
    EXPECT_EQ(picture.width, c.width) << label;
    EXPECT_EQ(picture.height, c.height) << label;
    EXPECT_EQ(pngColorType(image.png), 2) << label;  // RGB without alpha
  }
}

TEST(SlowFramesGenerator, KeepsAlphaWhenTheSourceHasIt) {
  std::string path = mediaFixture(
      "frames-alpha.mov",
      {"-f", "lavfi", "-i", "color=red@0.5:s=32x16:r=1:d=1,format=rgba", "-c:v", "png"});
  FrameImage image = ffmpeg::newFrameGenerator(videoTrack(path), 1280)->imageAt(0);
  EXPECT_EQ(pngColorType(image.png), 6);
  Picture picture = decodePNG(image.png);
  // Stops the test here if alpha was lost, because reading channel 3 of an RGB picture would land
  // in the next pixel.
  ASSERT_EQ(picture.channels, 4);
  EXPECT_NEAR(picture.at(5, 5, 0), 255, 2);
  // Half opacity is 127.5 on the 8-bit scale, so the tolerance accepts rounding either way.
  EXPECT_NEAR(picture.at(5, 5, 3), 128, 2);
}

// Both errors must come from newFrameGenerator itself, as imageAt is not called: opening the file
// and checking the stream happen on creation.
TEST(SlowFramesGenerator, FailuresNameTheFile) {
  TempDir dir;
  std::string missing = dir / "missing.mp4";
  try {
    ffmpeg::newFrameGenerator(videoTrack(missing), 1280);
    ADD_FAILURE() << "missing file opened";
  } catch (const PlatformError& e) {
    EXPECT_EQ(std::string(e.what()), missing + ": No such file or directory");
  }
  // Stream 0, which videoTrack asks for, exists in this file but carries sound, so the index alone
  // must not be enough.
  std::string audio_only = testing::sineM4A(1);
  try {
    ffmpeg::newFrameGenerator(videoTrack(audio_only), 1280);
    ADD_FAILURE() << "audio stream taken as video";
  } catch (const PlatformError& e) {
    EXPECT_EQ(std::string(e.what()), audio_only + ": Video stream not found");
  }
}

// The first two seconds of a 4-second file whose index (written first) still
// promises all four.
std::string truncatedMovie(const TempDir& dir) {
  std::string whole =
      mediaFixture("frames-faststart.mp4",
                   {"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=4", "-pix_fmt", "yuv420p",
                    "-c:v", "libx264", "-g", "10", "-movflags", "+faststart"});
  // With the index at the front, cutting the file in half takes away only media data, so the movie
  // still opens and lists frames whose bytes are gone.
  std::string bytes = readFile(whole);
  std::string path = dir / "truncated.mp4";
  writeFile(path, bytes.substr(0, bytes.size() / 2));
  return path;
}

TEST(SlowFramesGenerator, DamagedStreamFailsWithTheFileAndReason) {
  TempDir dir;
  std::string path = truncatedMovie(dir);
  auto generator = ffmpeg::newFrameGenerator(videoTrack(path), 1280);
  // At 10 frames per second 0.5 s is exactly frame 5, well inside the part that was kept, so
  // damage further on must not disturb it.
  EXPECT_NEAR(generator->imageAt(0.5).actualSeconds, 0.5, 1e-9);
  try {
    // Unlike a time past the end of a whole file, which gives the last frame, a time whose data is
    // lost must raise an error and not fall back to an earlier picture.
    generator->imageAt(3.5);
    ADD_FAILURE() << "a frame beyond the damage was returned";
  } catch (const PlatformError& e) {
    EXPECT_EQ(std::string(e.what()), path + ": Invalid data found when processing input");
  }
}

}  // namespace
}  // namespace colloquo
