/*
 * Checks the extract-frames command from frame names and time grids up to the command line's
 * output, exit status and file modes. Most cases cut real frames from small generated movies
 * through a fixture that owns a temporary home, the real media framework and the locations derived
 * from that home. A wrapper around that framework counts calls and alters durations, images or
 * single requests, to reach failures a good movie does not give. Error cases compare the whole
 * message and often look at the disk too, since refused times must leave no folder and a failed
 * run keeps just the frames before the failure.
 */
#include "frames/extract_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library/errors.h"
#include "library/json.h"
#include "library/locations.h"
#include "library/recording.h"
#include "media/media_framework.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::fileMode;
using testing::mediaFixture;
using testing::readFile;
using testing::runCLI;
using testing::TempDir;
using testing::writeFile;

namespace fs = std::filesystem;

// The name is printed with six decimals first and then loses the match of "\.?0+$". For 100 the
// text is "100.000000" and the match starts at the point, so the two zeros before it stay. For
// 2.9999996 the text is already "3.000000", which leaves "3".
TEST(FramesFileName, KeepsSixDecimalsWithoutTrailingZeros) {
  const struct {
    double seconds;
    const char* name;
  } kCases[] = {
      {5, "frame_5s.png"},
      {12.5, "frame_12.5s.png"},
      {0.25, "frame_0.25s.png"},
      {10, "frame_10s.png"},
      {100, "frame_100s.png"},  // zeros before the point stay
      {1000000, "frame_1000000s.png"},
      {0, "frame_0s.png"},
      {-0.0, "frame_0s.png"},
      {0.1, "frame_0.1s.png"},
      {1.0000001, "frame_1s.png"},  // rounded to six decimals first
      {30.0000004, "frame_30s.png"},
      {2.9999996, "frame_3s.png"},  // rounding carries into the whole part
      {0.000001, "frame_0.000001s.png"},
      {59.999999, "frame_59.999999s.png"},
      {3600.05, "frame_3600.05s.png"},
      {100.5, "frame_100.5s.png"},
  };
  // The expected names have no tolerance: a changed digit or a kept trailing zero would give the
  // file another path.
  for (const auto& c : kCases) {
    EXPECT_EQ(frameFileName(c.seconds), c.name) << "seconds " << c.seconds;
  }
}

// A 10-second recording at 4 frames per second (a frame every 0.25 s).
std::string tenSecondMovie() {
  // With -g 8 keyframes are at most 8 frames, or 2 s, apart, so many requested times fall between
  // keyframes and need earlier frames decoded first.
  return mediaFixture("frames-ten-seconds.mp4",
                      {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=4:d=10", "-pix_fmt", "yuv420p",
                       "-c:v", "libx264", "-g", "8"});
}

// The real media framework, optionally wrapped to change what it reports.
class FramesCommand : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared, not as listed here, so home_ has to
  // stay declared ahead of locations_, which is built from its path.
  FramesCommand() : media_(newFFmpegMediaFramework()), locations_(makeLocations(home_.path())) {}

  // Only the id and the url are filled in, as extractFrames reads nothing else of a recording: the
  // url names the movie and the id gives the default folder.
  Recording recordingAt(const std::string& path, const std::string& id = "rec-1") {
    Recording recording;
    recording.id = id;
    recording.url = path;
    return recording;
  }

  // Mirrors the path extractFrames builds when no output folder is given: "frames" under the data
  // directory, then the stem made from the recording's id.
  std::string defaultFolder(const std::string& stem = "rec-1") {
    return locations_.dataDirectory + "/frames/" + stem;
  }

  // The extract-frames command body on the real media framework.
  Json framesOf(const Recording& recording, const std::optional<std::vector<double>>& times,
                int64_t count, const std::optional<std::string>& out,
                std::optional<double> every = std::nullopt) {
    // The interval is last here as in extractFrames, but listed times win over it and it wins over
    // the count. That is why many callers pass a count of 4 that has no effect.
    return extractFrames(locations_, *media_, recording, times, count, out, every);
  }

  // The message of the error `run` throws, or "" when it throws none.
  template <typename Run>
  static std::string errorOf(Run run) {
    // Only exceptions derived from std::exception are turned into text. A run that should fail but
    // does not yields "", which then differs from the expected message and fails the comparison.
    try {
      run();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Each test gets a fresh home, so a check that the data directory does not exist cannot be upset
  // by frames another test wrote.
  TempDir home_;
  std::unique_ptr<MediaFramework> media_;
  Locations locations_;
};

// Builds a whole expected record. The requested time and the time of the frame really shown are
// separate fields, since they differ when a request falls between two frames.
Json record(const std::string& timestamp, double seconds, double actual, const std::string& path) {
  return Json{
      {"timestamp", timestamp}, {"seconds", seconds}, {"actualSeconds", actual}, {"path", path}};
}

// Time i of n is i x 10 / (n + 1), so neither end is taken: a count of 3 gives 10/4, 20/4 and
// 30/4. The chosen counts all land on the 0.25 s frame grid, which is why the actual time equals
// the requested one.
TEST_F(FramesCommand, EvenlySpacedFramesGoToTheRecordingsFolder) {
  std::string movie = tenSecondMovie();
  const struct {
    int64_t count;
    std::vector<double> seconds;
  } kCases[] = {
      {1, {5}},
      {3, {2.5, 5, 7.5}},
      {4, {2, 4, 6, 8}},
  };
  for (const auto& c : kCases) {
    Json records = framesOf(recordingAt(movie), std::nullopt, c.count, std::nullopt);
    Json expected = Json::array();
    for (double t : c.seconds) {
      std::string path = defaultFolder() + "/" + frameFileName(t);
      // The cast drops the fraction as the clock text does, so 2.5 becomes "00:02". The fixed
      // "00:0" prefix holds only for times below 10 seconds.
      expected.push_back(record("00:0" + std::to_string(static_cast<int>(t)), t, t, path));
      // The eight bytes are the PNG signature. It contains no zero byte, so the comparison with a
      // plain string literal covers all of it.
      EXPECT_EQ(readFile(path).substr(0, 8), "\x89PNG\r\n\x1a\n") << path;
      EXPECT_EQ(fileMode(path), 0600) << path;
    }
    EXPECT_EQ(records, expected) << "count " << c.count;
  }
  // extractFrames asks for the innermost folder only, so the mode of "frames" above it shows that
  // parents created on the way are private as well.
  EXPECT_EQ(fileMode(defaultFolder()), 0700);
  EXPECT_EQ(fileMode(locations_.dataDirectory + "/frames"), 0700);
}

TEST_F(FramesCommand, CountSpacingMultipliesBeforeDividing) {
  // Six frames of 10 s: t(i) = (i * 10) / 7 in double precision. Taking the
  // fraction i / 7 first gives other doubles for i = 1, 2 and 4
  // (1.4285714285714284 instead of 1.4285714285714286 for i = 1).
  std::string movie = tenSecondMovie();
  // The exact comparison below needs the same order of operations as evenlySpacedTimes. A
  // tolerance would hide the last-digit difference this test is about.
  Json records = framesOf(recordingAt(movie), std::nullopt, 6, home_ / "out");
  ASSERT_EQ(records.size(), 6u);
  for (int i = 1; i <= 6; ++i) {
    double expected = (static_cast<double>(i) * 10.0) / 7.0;
    EXPECT_EQ(records[i - 1]["seconds"].get<double>(), expected) << "i = " << i;
  }
  // Proves that the case can tell the two formulas apart: if they agreed for i = 1, the exact
  // checks above would say nothing about the order.
  EXPECT_NE(records[0]["seconds"].get<double>(), (1.0 / 7.0) * 10.0);
}

TEST_F(FramesCommand, ListedTimesKeepOrderAndDuplicates) {
  std::string movie = tenSecondMovie();
  std::string out = home_ / "shots";
  // The recording's frames are 0.25 s apart: each time shows the frame
  // displayed then, taken at the media time of 1/600 s ticks.
  std::vector<double> times = {5, 5, 0, 9.99, 1.3, 0.249, 0.2499};
  // Rounding to ticks decides which frame is shown: 0.249 x 600 is 149.4, so tick 149 lies just
  // before the frame at 0.25 and shows frame 0, while 0.2499 reaches tick 150. The record and the
  // file name keep the requested time, not the rounded one. The repeated 5 writes the same file
  // twice and still gives two records.
  Json records = framesOf(recordingAt(movie), times, 4, out);
  Json expected = Json::array({
      record("00:05", 5, 5, out + "/frame_5s.png"), record("00:05", 5, 5, out + "/frame_5s.png"),
      record("00:00", 0, 0, out + "/frame_0s.png"),
      record("00:09", 9.99, 9.75, out + "/frame_9.99s.png"),
      record("00:01", 1.3, 1.25, out + "/frame_1.3s.png"),
      record("00:00", 0.249, 0, out + "/frame_0.249s.png"),
      record("00:00", 0.2499, 0.25, out + "/frame_0.2499s.png"),  // 149.94 ticks round to 150
  });
  EXPECT_EQ(records, expected);
  // A given output folder replaces the default one, which must not be created as a side effect.
  EXPECT_FALSE(fs::exists(defaultFolder()));
}

TEST_F(FramesCommand, OutputFolderIsCreatedPrivately) {
  std::string movie = tenSecondMovie();
  std::string out = home_ / "a/b/c";
  writeFile(home_ / "a/keep", "x");  // an existing parent keeps its contents
  framesOf(recordingAt(movie), std::vector<double>{1}, 4, out);
  EXPECT_EQ(fileMode(home_ / "a/b"), 0700);
  EXPECT_EQ(fileMode(out), 0700);
  EXPECT_EQ(fileMode(out + "/frame_1s.png"), 0600);
  // A later run overwrites the same name.
  writeFile(out + "/frame_1s.png", "old");
  framesOf(recordingAt(movie), std::vector<double>{1}, 4, out);
  EXPECT_EQ(readFile(out + "/frame_1s.png").substr(1, 3), "PNG");
  EXPECT_EQ(fileMode(out + "/frame_1s.png"), 0600);
  // Counts the folder's entries: the overwritten frame must be the only one, with no temporary
  // file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST_F(FramesCommand, TimesOutsideTheRecordingWriteNothing) {
  std::string ten = tenSecondMovie();
  // Five frames at 4 per second last 1.25 s, which gives a duration with a fraction in the message
  // and a request exactly at that end.
  std::string short_movie = mediaFixture("frames-one-and-a-quarter.mp4",
                                         {"-f", "lavfi", "-i", "testsrc2=s=32x32:r=4:d=1.25",
                                          "-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf", "0"});
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::string movie;
    std::vector<double> times;
    std::string message;
  } kCases[] = {
      {ten, {10}, "Frame timestamps must be within [0, 10.0) seconds."},
      {ten, {1, 2, 10.5, 3}, "Frame timestamps must be within [0, 10.0) seconds."},
      {ten, {kNaN}, "Frame timestamps must be within [0, 10.0) seconds."},
      {ten, {-1}, "Frame timestamps must be within [0, 10.0) seconds."},
      {short_movie, {1.25}, "Frame timestamps must be within [0, 1.25) seconds."},
  };
  for (const auto& c : kCases) {
    std::string out = home_ / "never";
    EXPECT_EQ(errorOf([&] { framesOf(recordingAt(c.movie), c.times, 4, out); }),
              c.message)
        << c.times.size() << " times, first " << c.times.front();
    // All cases share this folder name, so it has to be absent after each one. Both checks hold
    // because the times are tested before ensurePrivateDirectory runs.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(locations_.dataDirectory));
  }
}

// The two cases take different routes to one message: the package is refused by its path before
// any probe, the audio file only after loading, when its list of video tracks is empty.
TEST_F(FramesCommand, RecordingsWithoutVideoAreRefused) {
  std::string package = home_ / "call.vpk";
  fs::create_directories(package);
  // Not media at all: a probe would fail with another message.
  writeFile(package + "/sys.m4a", "not audio");
  const struct {
    std::string path;
    std::string message;
  } kCases[] = {
      {testing::sineM4A(1), "Recording has no video track"},
      {package, "Recording has no video track"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(
        errorOf([&] { framesOf(recordingAt(c.path), std::nullopt, 4, std::nullopt); }),
        c.message)
        << c.path;
  }
  EXPECT_FALSE(fs::exists(locations_.dataDirectory));
}

TEST_F(FramesCommand, ProtectedOutputFolderIsRefused) {
  std::string movie = tenSecondMovie();
  // The message names the folder and not a frame file in it: the refusal comes from preparing the
  // folder, before any frame is rendered.
  EXPECT_EQ(errorOf([&] {
              framesOf(recordingAt(movie), std::vector<double>{1}, 4,
                            std::string("/usr/colloquo-frames"));
            }),
            "Refusing to write into protected system path: /usr/colloquo-frames");
}

// The first two seconds of a 4-second file whose index (written first) still
// promises all four.
TEST_F(FramesCommand, DamagedVideoKeepsEarlierFramesAndFailsOnce) {
  std::string whole =
      mediaFixture("frames-faststart.mp4",
                   {"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=4", "-pix_fmt", "yuv420p",
                    "-c:v", "libx264", "-g", "10", "-movflags", "+faststart"});
  // The cut copy goes under the test's own home, so the fixture file stays whole.
  std::string bytes = readFile(whole);
  std::string movie = home_ / "damaged.mp4";
  writeFile(movie, bytes.substr(0, bytes.size() / 2));
  std::string out = home_ / "out";
  // The order of the times matters: 0.5 and 1 are both in the part that is left, but 1 is asked
  // for after the failing 3.5. Frames are handed over in request order even when several workers
  // render them, so 0.5 is written and 1 is not, however far its rendering got.
  EXPECT_EQ(errorOf([&] {
              framesOf(recordingAt(movie), std::vector<double>{0.5, 3.5, 1}, 4, out);
            }),
            movie + ": Invalid data found when processing input");
  EXPECT_TRUE(fs::exists(out + "/frame_0.5s.png"));
  EXPECT_FALSE(fs::exists(out + "/frame_3.5s.png"));
  EXPECT_FALSE(fs::exists(out + "/frame_1s.png"));
}

// Wraps the real framework to report another duration, hand out other
// images, or fail on a chosen request.
class AlteredMedia : public MediaFramework {
 public:
  // Keeps a reference only, so the wrapped framework must outlive this object. This object in turn
  // must outlive the generators it hands out, which refer back to it.
  explicit AlteredMedia(MediaFramework& real) : real_(real) {}
  MediaAsset open(const std::string& path) override {
    ++opens;
    MediaAsset asset = real_.open(path);
    // Only the duration is replaced and the tracks stay real, so a duration of zero gets past the
    // check for a video track and reaches the check for video frames.
    if (duration) asset.durationSeconds = *duration;
    return asset;
  }
  void exportM4A(const AudioComposition& c, const std::string& o,
                 const ProgressCallback& p) override {
    real_.exportM4A(c, o, p);
  }
  std::unique_ptr<FrameGenerator> frameGenerator(const MediaTrack& track, int max_size) override {
    {
      // The lock covers just the counters and is released before the real generator is made, so
      // workers can set up their decoders at the same time.
      std::lock_guard lock(mutex);
      ++generators;
      last_max_size = max_size;
    }
    return std::make_unique<Generator>(*this, real_.frameGenerator(track, max_size));
  }
  void decodeSpeechPCM(const std::string& path, const PCMSink& sink) override {
    real_.decodeSpeechPCM(path, sink);
  }
  void decodeSpeechRange(const MediaTrack& track, const TimeRange& range,
                         const PCMSink& sink) override {
    real_.decodeSpeechRange(track, range, sink);
  }

  // These settings are read without the mutex, so a test has to set them before it starts the run.
  std::optional<double> duration;
  bool empty_png = false;
  std::optional<double> fail_at;  // the request for this time fails
  std::mutex mutex;  // generators run on several threads
  int opens = 0;
  int generators = 0;
  int last_max_size = 0;
  // Filled in the order in which workers happen to ask, which may differ from the request order.
  // Tests can rely on its size but not on its sequence.
  std::vector<double> requested;

 private:
  class Generator : public FrameGenerator {
   public:
    Generator(AlteredMedia& owner, std::unique_ptr<FrameGenerator> real)
        : owner_(owner), real_(std::move(real)) {}
    FrameImage imageAt(double seconds) override {
      {
        // The request is noted before it can fail, so a failing time is counted too.
        std::lock_guard lock(owner_.mutex);
        owner_.requested.push_back(seconds);
      }
      // An exact comparison with the media time, already rounded to 1/600 s, not with the time the
      // user listed. It works for 2.0, which is 1200 ticks and comes back as exactly 2.
      if (owner_.fail_at && seconds == *owner_.fail_at) {
        throw PlatformError("media", "Cannot Decode");
      }
      FrameImage image = real_->imageAt(seconds);
      // Only the image data is dropped, so rendering itself succeeds and the failure arises where
      // extractFrames receives the image and is about to write it.
      if (owner_.empty_png) image.png.clear();
      return image;
    }

   private:
    AlteredMedia& owner_;
    std::unique_ptr<FrameGenerator> real_;
  };
  MediaFramework& real_;
};

// The first generator is made by extractFrames and goes to worker 0; any other worker makes its
// own at its first frame. How many there are depends on the worker count and the memory budget, so
// the test accepts 1 to 5, while the five requests show that no frame was rendered twice.
TEST_F(FramesCommand, OneGeneratorPerWorkerServesTheRunAtTheFrameBound) {
  AlteredMedia media(*media_);
  extractFrames(locations_, media, recordingAt(tenSecondMovie()), std::nullopt, 5, home_ / "out");
  EXPECT_EQ(media.opens, 1);
  EXPECT_GE(media.generators, 1);
  EXPECT_LE(media.generators, 5);
  EXPECT_EQ(media.last_max_size, 1280);
  EXPECT_EQ(media.requested.size(), 5u);
}

TEST_F(FramesCommand, MediaFailuresEndTheRunWithTheirMessages) {
  std::string movie = tenSecondMovie();
  const struct {
    const char* label;
    std::optional<double> duration;
    bool empty_png;
    std::optional<double> fail_at;
    std::string message;
    std::vector<std::string> written;
  } kCases[] = {
      {"zero duration", 0.0, false, std::nullopt, "Recording has no video frames", {}},
      {"no PNG data", std::nullopt, true, std::nullopt, "PNG encoding failed.", {}},
      {"second frame fails", std::nullopt, false, 2.0, "media: Cannot Decode", {"frame_1s.png"}},
  };
  for (const auto& c : kCases) {
    AlteredMedia media(*media_);
    media.duration = c.duration;
    media.empty_png = c.empty_png;
    media.fail_at = c.fail_at;
    // The position in the table gives each case its own folder, so files of one case cannot show
    // up in the next one's listing.
    std::string out = home_ / (std::string("out-") + std::to_string(&c - kCases));
    EXPECT_EQ(errorOf([&] {
                extractFrames(locations_, media, recordingAt(movie),
                              std::vector<double>{1, 2, 3}, 4, out);
              }),
              c.message)
        << c.label;
    std::vector<std::string> written;
    // With a duration of zero the run ends before the folder is created, and listing a missing
    // folder would throw.
    if (fs::exists(out)) {
      for (const auto& entry : fs::directory_iterator(out))
        written.push_back(entry.path().filename());
    }
    // Directory order is unspecified, but no case expects more than one file, so the names need no
    // sorting. A case that leaves several would have to sort both sides.
    EXPECT_EQ(written, c.written) << c.label;
  }
}

TEST_F(FramesCommand, FrameNamedLikeTheRecordingIsNotWritten) {
  // A recording whose own name is the name of the frame it would get.
  std::string movie = home_ / "frame_1s.png";
  fs::copy_file(tenSecondMovie(), movie);
  std::string before = readFile(movie);
  // Reached through a symbolic link to the folder, so only canonical paths
  // tell them apart.
  fs::create_directory_symlink(home_.path(), home_ / "link");
  // The overlap is tested for each frame after it is rendered and just before it is written. Here
  // link/frame_1s.png resolves to the movie itself, so without that test the PNG would replace the
  // recording.
  EXPECT_EQ(errorOf([&] {
              framesOf(recordingAt(movie), std::vector<double>{1}, 4, home_ / "link");
            }),
            "Frame output overlaps source.");
  EXPECT_EQ(readFile(movie), before);
}

// Covers both output forms: one path per line by default, and the full records with --json. The
// relative folder "shots" comes out as a full path under the home, and "0:01" and "2.5" show that
// clock times and plain seconds mix in one list.
TEST_F(FramesCommand, CommandLinePrintsPathsOrRecords) {
  std::string movie = home_ / "movie.mp4";
  fs::copy_file(tenSecondMovie(), movie);
  auto text =
      runCLI({"extract-frames", movie, "--at", "0:01,2.5", "--out-dir", "shots"}, home_.path());
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out, home_ / "shots/frame_1s.png\n" + home_ / "shots/frame_2.5s.png\n");

  auto json = runCLI({"extract-frames", movie, "--count", "1", "--json"}, home_.path());
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  Json records = parseJSON(json.out, "stdout");
  ASSERT_EQ(records.size(), 1u) << json.out;
  // The path is taken from the output because its last folder depends on where the temporary home
  // lies. Its start is checked on its own, and the path is then reused in the expected record.
  std::string path = records[0]["path"].get<std::string>();
  // Without an index entry the recording's id, and so its folder, comes
  // from its path.
  EXPECT_EQ(path.rfind(home_ / "Library/Application Support/Colloquo/frames/file-", 0), 0u) << path;
  EXPECT_EQ(records[0], record("00:05", 5, 5, path));
  EXPECT_EQ(fileMode(path), 0600);

  // A failed command exits with 1 and leaves standard output empty, so a script reading paths
  // never takes an error for one.
  auto bad = runCLI({"extract-frames", movie, "--at", "10"}, home_.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "colloquo-cli: Frame timestamps must be within [0, 10.0) seconds.\n");
}

}  // namespace
}  // namespace colloquo

namespace colloquo {
namespace {

// framesEvery starts from the rounded-up quotient and corrects it with real products. For 10 and
// 0.3 the quotient 33.33 gives 34, and 33 x 0.3 is still below 10, so 34 stands. For 1e12 and 1e-6
// the quotient is about 1e18, above the 1e15 cutoff, so the message says "too many" instead of a
// number.
TEST(FramesEvery, GridBelowTheEndWithinTheLimit) {
  const struct {
    double duration;
    double every;
    size_t frames;   // when accepted
    double last;
    std::string error;
  } kCases[] = {
      {10, 2.5, 4, 7.5, ""},
      {10, 3, 4, 9, ""},
      {10, 5, 2, 5, ""},         // the end itself is never taken
      {10, 0.1, 100, 9.9, ""},   // 100 x 0.1 is 10 in doubles: not below the end
      {10, 0.3, 34, 9.9, ""},    // 33 x 0.3 is 9.899999999999999
      {10, 9.999, 2, 9.999, ""},
      {1000, 1, 1000, 999, ""},  // exactly the limit
      {10, 10, 0, 0, "--every must be shorter than the recording (10.0 seconds)."},
      {10, 60, 0, 0, "--every must be shorter than the recording (10.0 seconds)."},
      {1000.5, 1, 0, 0,
       "--every 1.0 gives 1001 frames; at most 1000 are taken. Use a longer interval."},
      {3600, 0.01, 0, 0,
       "--every 0.01 gives 360000 frames; at most 1000 are taken. Use a longer interval."},
      {1e12, 1e-6, 0, 0,
       "--every 1e-06 gives too many frames; at most 1000 are taken. Use a longer interval."},
  };
  for (const auto& c : kCases) {
    const std::string label = std::to_string(c.duration) + " every " + std::to_string(c.every);
    try {
      std::vector<double> times = framesEvery(c.duration, c.every);
      // Reached only when nothing was thrown, so a row that expects an error fails here instead of
      // passing unnoticed.
      EXPECT_EQ(c.error, "") << label;
      // Has to be an ASSERT: front() and back() below are undefined on an empty vector. A wrong
      // size therefore ends the whole test, and later rows do not run.
      ASSERT_EQ(times.size(), c.frames) << label;
      EXPECT_EQ(times.front(), 0) << label;
      EXPECT_DOUBLE_EQ(times.back(), c.last) << label;
      for (size_t i = 0; i < times.size(); ++i) {
        // Compared exactly, unlike the last time above: each time must be the product itself.
        // Adding the interval again and again would drift away from it within a few steps.
        EXPECT_EQ(times[i], static_cast<double>(i) * c.every) << label << " frame " << i;
      }
    } catch (const CLIError& e) {
      EXPECT_EQ(e.message(), c.error) << label;
    }
  }
}

TEST_F(FramesCommand, EveryTakesTheGridWithTheUsualNames) {
  std::string movie = tenSecondMovie();
  std::string out = home_ / "grid";
  // The count of 4 is ignored once an interval is given. That both would yield four frames is no
  // clash, as a count of 4 would give 2, 4, 6 and 8 and not a grid starting at 0.
  Json records = framesOf(recordingAt(movie), std::nullopt, 4, out, 2.5);
  EXPECT_EQ(records, Json::array({record("00:00", 0, 0, out + "/frame_0s.png"),
                                  record("00:02", 2.5, 2.5, out + "/frame_2.5s.png"),
                                  record("00:05", 5, 5, out + "/frame_5s.png"),
                                  record("00:07", 7.5, 7.5, out + "/frame_7.5s.png")}));
  EXPECT_EQ(fileMode(out + "/frame_7.5s.png"), 0600);
  // A grid that does not fit writes nothing.
  EXPECT_EQ(errorOf([&] {
              // 10 / 0.005 is 2000 frames, twice the limit. The grid is worked out before the
              // folder is made, so the refusal leaves nothing behind.
              framesOf(recordingAt(movie), std::nullopt, 4, home_ / "never", 0.005);
            }),
            "--every 0.005 gives 2000 frames; at most 1000 are taken. Use a longer interval.");
  EXPECT_FALSE(fs::exists(home_ / "never"));
}

// Bad intervals and other options with --every are refused before the
// recording (which does not exist) is looked for.
TEST(FramesEveryOption, RefusesBadIntervalsAndOtherTimeOptions) {
  // The order of the checks in everyInterval shows in two rows: -1e999 is infinite too, but the
  // test for zero or less comes first and names the sign. 1e999 gets the message about finite
  // numbers only because parseTimestamp refuses it and readDecimal then reads it as infinity.
  TempDir home;
  const struct {
    std::vector<std::string> words;
    std::string message;
  } kCases[] = {
      {{"--every", "0"}, "--every must be more than 0 seconds."},
      {{"--every", "0:00"}, "--every must be more than 0 seconds."},
      {{"--every", "-5"}, "--every must be more than 0 seconds."},
      {{"--every", "-1e999"}, "--every must be more than 0 seconds."},
      {{"--every", "1e999"}, "--every must be a finite number of seconds."},
      // Only decimal numbers: what strtod also reads is no interval.
      {{"--every", "0x5"}, "--every must be a number of seconds, such as 30, 1:30 or 0.5."},
      {{"--every", "0x1p3"}, "--every must be a number of seconds, such as 30, 1:30 or 0.5."},
      {{"--every", "-0x5"}, "--every must be a number of seconds, such as 30, 1:30 or 0.5."},
      {{"--every", "1:0x5"}, "--every must be a number of seconds, such as 30, 1:30 or 0.5."},
      {{"--every", "nan"}, "--every must be a number of seconds, such as 30, 1:30 or 0.5."},
      {{"--every", "inf"}, "--every must be a number of seconds, such as 30, 1:30 or 0.5."},
      {{"--every", "-inf"}, "--every must be a number of seconds, such as 30, 1:30 or 0.5."},
      {{"--every", " 5"}, "--every must be a number of seconds, such as 30, 1:30 or 0.5."},
      {{"--every", "abc"}, "--every must be a number of seconds, such as 30, 1:30 or 0.5."},
      {{"--every", ""}, "--every must be a number of seconds, such as 30, 1:30 or 0.5."},
      {{"--every", "1:60"}, "--every must be a number of seconds, such as 30, 1:30 or 0.5."},
      {{"--every", "5", "--at", "1"}, "Use either --at or --every."},
      {{"--count", "2", "--every", "5"}, "Use either --count or --every."},
      {{"--at", "1", "--count", "2"}, "Use either --at or --count."},
  };
  for (const auto& c : kCases) {
    // The recording does not exist, so a run that looked for it first would report that instead of
    // the bad option.
    std::vector<std::string> words = {"extract-frames", "no-such-recording"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    testing::ProcessResult r = runCLI(words, home.path());
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    // The label is the second word, the value after the first option, so every row needs at least
    // two words.
    EXPECT_EQ(r.err, "colloquo-cli: " + c.message + "\n") << c.words[1];
  }
}

}  // namespace
}  // namespace colloquo
