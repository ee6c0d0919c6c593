#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "media/ffmpeg_common.h"
#include "media/media_framework.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::TempDir;
using testing::mediaFixture;

// 440 Hz at amplitude 0.1 for [0, 1), silence for [1, 2), 0.4 for [2, 3).
std::string steppedTone() {
  return mediaFixture("export-stepped.m4a",
                      {"-f", "lavfi", "-i",
                       "aevalsrc=(0.1*lt(t\\,1)+0.4*gte(t\\,2))*sin(2*PI*440*t):s=44100:d=3",
                       "-c:a", "aac", "-b:a", "128k"});
}

// 1 s of 440 Hz (amplitude 0.25) whose first sample sits 1.5 s into the file.
std::string lateTone() {
  return mediaFixture("export-late.mov",
                      {"-itsoffset", "1.5", "-f", "lavfi", "-i",
                       "aevalsrc=0.25*sin(2*PI*440*t):s=44100:d=1", "-c:a", "aac"});
}

// 440 Hz (amplitude 0.3) for about [0, 1) and [2, 3): the frames after the
// first second carry timestamps one second later, leaving a gap.
std::string gappedTone() {
  return mediaFixture("export-gap.m4a",
                      {"-f", "lavfi", "-i", "aevalsrc=0.3*sin(2*PI*440*t):s=44100:d=2", "-af",
                       "asetpts=PTS+gte(T\\,1)*SR", "-c:a", "aac"});
}

std::string stereoTone48k() {
  return mediaFixture("export-stereo-48k-v2.m4a",
                      {"-f", "lavfi", "-i",
                       "aevalsrc=0.3*sin(2*PI*550*t)|0.1*sin(2*PI*660*t):s=48000:d=2",
                       "-c:a", "aac"});
}

std::string tone16k() {
  return mediaFixture("export-16k.m4a",
                      {"-f", "lavfi", "-i", "aevalsrc=0.2*sin(2*PI*300*t):s=16000:d=2",
                       "-c:a", "aac"});
}

// Stream index of the first audio stream of `path`, found the way the probe
// reports it (position among all streams).
int firstAudioStream(const std::string& path) {
  ffmpeg::InputPtr input = ffmpeg::openInput(path, false);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
  }
  return -1;
}

MediaTrack audioTrack(const std::string& path, int stream_index = -1) {
  MediaTrack track;
  track.assetPath = path;
  track.streamIndex = stream_index >= 0 ? stream_index : firstAudioStream(path);
  return track;
}

AudioPlacement place(const MediaTrack& track, double source_start, double duration, double at,
                     float volume = 1.0f) {
  AudioPlacement p;
  p.track = track;
  p.sourceStart = source_start;
  p.duration = duration;
  p.at = at;
  p.volume = volume;
  return p;
}

// A decoded output file: its container facts and its samples, planar float.
struct Decoded {
  std::string formatName;
  std::string majorBrand;
  int streamCount = 0;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int rate = 0;
  int channels = 0;
  std::vector<std::vector<float>> samples;

  size_t frames() const { return samples.empty() ? 0 : samples[0].size(); }
  // Root mean square of channel `c` over [from, to) seconds.
  double rms(double from, double to, int c = 0) const {
    size_t a = static_cast<size_t>(std::max(0.0, from) * rate);
    size_t b = std::min(frames(), static_cast<size_t>(to * rate));
    if (b <= a) return 0;
    double sum = 0;
    for (size_t i = a; i < b; ++i) sum += double(samples[c][i]) * samples[c][i];
    return std::sqrt(sum / double(b - a));
  }
  // First sample index whose magnitude exceeds `threshold`, or -1.
  long onset(float threshold, int c = 0) const {
    for (size_t i = 0; i < frames(); ++i) {
      if (std::fabs(samples[c][i]) > threshold) return static_cast<long>(i);
    }
    return -1;
  }
};

Decoded decodeFile(const std::string& path) {
  Decoded out;
  ffmpeg::InputPtr input = ffmpeg::openInput(path, true);
  out.formatName = input->iformat->name;
  AVDictionaryEntry* brand = av_dict_get(input->metadata, "major_brand", nullptr, 0);
  if (brand != nullptr) out.majorBrand = brand->value;
  out.streamCount = static_cast<int>(input->nb_streams);
  int index = firstAudioStream(path);
  EXPECT_GE(index, 0) << path;
  if (index < 0) return out;
  AVStream* stream = input->streams[index];
  out.codec = stream->codecpar->codec_id;
  ffmpeg::CodecPtr decoder = ffmpeg::openDecoder(path, input.get(), index);
  out.rate = decoder->sample_rate;
  out.channels = decoder->ch_layout.nb_channels;
  out.samples.assign(out.channels, {});
  ffmpeg::PacketPtr packet = ffmpeg::allocPacket();
  ffmpeg::FramePtr frame = ffmpeg::allocFrame();
  auto drain = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
      for (int c = 0; c < out.channels; ++c) {
        const float* data = reinterpret_cast<const float*>(frame->extended_data[c]);
        out.samples[c].insert(out.samples[c].end(), data, data + frame->nb_samples);
      }
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == index) avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    drain();
  }
  avcodec_send_packet(decoder.get(), nullptr);
  drain();
  // Players stop at the edit list's end; the decoder alone keeps the
  // encoder's padding of the last frame.
  if (stream->duration != AV_NOPTS_VALUE) {
    size_t length = static_cast<size_t>(
        std::llround(stream->duration * av_q2d(stream->time_base) * out.rate));
    EXPECT_LE(length, out.frames()) << path;
    for (auto& channel : out.samples) channel.resize(std::min(length, channel.size()));
  }
  return out;
}

class ExportEncoderTest : public ::testing::Test {
 protected:
  Decoded exportAndDecode(const AudioComposition& composition,
                          const ProgressCallback& progress = nullptr) {
    std::string out = dir_ / "out.m4a";
    media_->exportM4A(composition, out, progress);
    return decodeFile(out);
  }

  std::unique_ptr<MediaFramework> media_ = newFFmpegMediaFramework();
  TempDir dir_;
};

TEST_F(ExportEncoderTest, WritesAACInAnMPEG4AudioFileOfTheFullDuration) {
  AudioComposition composition;
  composition.durationSeconds = 3.0;
  composition.placements.push_back(place(audioTrack(testing::sineM4A(1.0)), 0, 1.0, 0));
  Decoded d = exportAndDecode(composition);
  EXPECT_EQ(d.formatName, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(d.majorBrand, "M4A ");
  EXPECT_EQ(d.streamCount, 1);
  EXPECT_EQ(d.codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(d.rate, 44100);
  EXPECT_EQ(d.channels, 1);
  // The edit list trims the encoder's priming, so the decoded length is the
  // composition's duration to the sample.
  EXPECT_EQ(d.frames(), 3u * 44100u);
  EXPECT_GT(d.rms(0.1, 0.9), 0.05) << "the tone plays";
  EXPECT_LT(d.rms(1.05, 3.0), 1e-3) << "silence pads the end";
}

TEST_F(ExportEncoderTest, PlacesAndCutsBySourceRange) {
  // Source [2, 3) (amplitude 0.4) placed at 0.5 in a 2 s output.
  AudioComposition composition;
  composition.durationSeconds = 2.0;
  composition.placements.push_back(place(audioTrack(steppedTone()), 2.0, 1.0, 0.5));
  Decoded d = exportAndDecode(composition);
  ASSERT_EQ(d.frames(), 2u * 44100u);
  EXPECT_LT(d.rms(0, 0.48), 1e-3) << "silence before the placement";
  EXPECT_NEAR(d.rms(0.55, 1.45), 0.4 / std::sqrt(2.0), 0.02) << "the 0.4 part of the source";
  EXPECT_LT(d.rms(1.52, 2.0), 1e-3) << "nothing after the placement's end";
  long onset = d.onset(0.05f);
  EXPECT_NEAR(onset, 0.5 * 44100, 0.003 * 44100) << "the placement starts at 0.5 s";
}

TEST_F(ExportEncoderTest, PlacesSamplesByTheirPresentationTime) {
  // The whole file [0, 3) at 0: its audio only begins 1.5 s in.
  AudioComposition composition;
  composition.durationSeconds = 3.0;
  composition.placements.push_back(place(audioTrack(lateTone()), 0, 3.0, 0));
  Decoded d = exportAndDecode(composition);
  ASSERT_EQ(d.frames(), 3u * 44100u);
  EXPECT_LT(d.rms(0, 1.48), 1e-3) << "silence before the track starts";
  EXPECT_NEAR(d.rms(1.6, 2.4), 0.25 / std::sqrt(2.0), 0.02);
  EXPECT_LT(d.rms(2.55, 3.0), 1e-3);
  EXPECT_NEAR(d.onset(0.05f), 1.5 * 44100, 0.003 * 44100);

  // The same when the output runs at another rate (a silent 48 kHz
  // placement raises it) and the samples pass the resampler.
  composition.placements.push_back(place(audioTrack(stereoTone48k()), 0, 2.0, 0, 0.0f));
  Decoded r = exportAndDecode(composition);
  ASSERT_EQ(r.rate, 48000);
  ASSERT_EQ(r.frames(), 3u * 48000u);
  EXPECT_LT(r.rms(0, 1.48), 1e-3) << "resampled: silence before the track starts";
  EXPECT_NEAR(r.rms(1.6, 2.4), 0.25 / std::sqrt(2.0), 0.02) << "resampled";
  EXPECT_NEAR(r.onset(0.05f), 1.5 * 48000, 0.003 * 48000) << "resampled";
}

TEST_F(ExportEncoderTest, KeepsAGapInATrackAsSilence) {
  AudioComposition composition;
  composition.durationSeconds = 3.0;
  composition.placements.push_back(place(audioTrack(gappedTone()), 0, 3.0, 0));
  Decoded d = exportAndDecode(composition);
  ASSERT_EQ(d.frames(), 3u * 44100u);
  const double tone = 0.3 / std::sqrt(2.0);
  EXPECT_NEAR(d.rms(0.1, 0.95), tone, 0.02) << "before the gap";
  EXPECT_LT(d.rms(1.06, 2.0), 1e-3) << "the gap";
  EXPECT_NEAR(d.rms(2.06, 2.95), tone, 0.02) << "after the gap, at its own time";
  // Resuming 0.5 s into the gap: silence first, then the tone at 2.02 s.
  composition.placements[0] = place(audioTrack(gappedTone()), 1.5, 1.5, 0);
  composition.durationSeconds = 1.5;
  Decoded late = exportAndDecode(composition);
  EXPECT_LT(late.rms(0, 0.5), 1e-3) << "resumed inside the gap";
  EXPECT_NEAR(late.rms(0.56, 1.45), tone, 0.02) << "resumed inside the gap";
}

TEST_F(ExportEncoderTest, AppliesEachPlacementsVolumeAndSums) {
  const MediaTrack tone = audioTrack(testing::sineM4A(2.0));
  auto composed = [&](std::vector<float> volumes) {
    AudioComposition c;
    c.durationSeconds = 2.0;
    for (float v : volumes) c.placements.push_back(place(tone, 0, 2.0, 0, v));
    return c;
  };
  const double single = exportAndDecode(composed({1.0f})).rms(0.2, 1.8);
  ASSERT_GT(single, 0.05);
  struct Case {
    std::vector<float> volumes;
    double ratio;
  } cases[] = {
      {{0.5f}, 0.5},
      {{0.5f, 0.5f}, 1.0},
      {{1.0f / 3, 1.0f / 3, 1.0f / 3}, 1.0},
      {{0.25f, 0.5f}, 0.75},
  };
  for (const Case& c : cases) {
    Decoded d = exportAndDecode(composed(c.volumes));
    EXPECT_NEAR(d.rms(0.2, 1.8) / single, c.ratio, 0.01) << "volumes " << c.volumes.size()
                                                          << " first " << c.volumes[0];
  }
}

TEST_F(ExportEncoderTest, TwoTracksOfOneMovieMixAtHalfLevel) {
  const std::string movie = testing::twoTrackMovie();
  ffmpeg::InputPtr input = ffmpeg::openInput(movie, false);
  std::vector<int> audio;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio.push_back(i);
  }
  ASSERT_EQ(audio.size(), 2u);
  AudioComposition one;
  one.durationSeconds = 3.0;
  one.placements.push_back(place(audioTrack(movie, audio[0]), 0, 3.0, 0));
  const double alone = exportAndDecode(one).rms(0.2, 2.8);
  AudioComposition both = one;
  both.placements[0].volume = 0.5f;
  both.placements.push_back(place(audioTrack(movie, audio[1]), 0, 3.0, 0, 0.5f));
  Decoded d = exportAndDecode(both);
  // Two equal sines of different pitch at half level each: sqrt(2)/2 of one.
  EXPECT_NEAR(d.rms(0.2, 2.8) / alone, std::sqrt(0.5), 0.02);
  EXPECT_EQ(d.frames(), 3u * 44100u);
}

TEST_F(ExportEncoderTest, ChoosesRateAndChannelsFromTheSources) {
  AudioComposition mixed;
  mixed.durationSeconds = 2.0;
  mixed.placements.push_back(place(audioTrack(stereoTone48k()), 0, 2.0, 0, 0.5f));
  mixed.placements.push_back(place(audioTrack(testing::sineM4A(2.0)), 0, 2.0, 0, 0.5f));
  Decoded d = exportAndDecode(mixed);
  EXPECT_EQ(d.rate, 48000);
  EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(d.frames(), 2u * 48000u);
  // The mono 440 Hz tone (0.125 peak) is laid into both sides at full level:
  // left 0.5 x (0.3 sine + 0.125 sine), right 0.5 x (0.1 sine + 0.125 sine),
  // all pitches differing.
  auto expected = [](double a, double b) { return 0.5 * std::sqrt((a * a + b * b) / 2); };
  EXPECT_NEAR(d.rms(0.2, 1.8, 0), expected(0.3, 0.125), 0.01) << "left";
  EXPECT_NEAR(d.rms(0.2, 1.8, 1), expected(0.1, 0.125), 0.01) << "right";

  AudioComposition low;
  low.durationSeconds = 2.0;
  low.placements.push_back(place(audioTrack(tone16k()), 0, 2.0, 0));
  Decoded l = exportAndDecode(low);
  EXPECT_EQ(l.rate, 16000);
  EXPECT_EQ(l.channels, 1);
  EXPECT_EQ(l.frames(), 2u * 16000u);
}

TEST_F(ExportEncoderTest, SilenceOnlyWhenNoPlacementPlays) {
  AudioComposition composition;
  composition.durationSeconds = 1.5;
  Decoded d = exportAndDecode(composition);
  EXPECT_EQ(d.codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(d.frames(), static_cast<size_t>(1.5 * d.rate));
  EXPECT_LT(d.rms(0, 1.5), 1e-4);
}

TEST_F(ExportEncoderTest, ReportsProgressUpToOne) {
  AudioComposition composition;
  composition.durationSeconds = 2.0;
  composition.placements.push_back(place(audioTrack(testing::sineM4A(2.0)), 0, 2.0, 0));
  std::vector<double> seen;
  exportAndDecode(composition, [&](double f) { seen.push_back(f); });
  ASSERT_GE(seen.size(), 2u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << i;
  EXPECT_GE(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 1.0);
}

TEST_F(ExportEncoderTest, FailuresNameThePathAndFFmpegsReason) {
  const std::string missing = dir_ / "missing.m4a";
  const std::string movie = testing::twoTrackMovie();
  const int video = 0;  // the fixture's first stream is its video
  struct Case {
    std::string label;
    AudioPlacement placement;
    std::string output;
    std::string message;
  } cases[] = {
      {"missing source", place(audioTrack(missing, 0), 0, 1, 0), dir_ / "a.m4a",
       missing + ": No such file or directory"},
      {"stream is video", place(audioTrack(movie, video), 0, 1, 0), dir_ / "b.m4a",
       movie + ": Stream not found"},
      {"output folder missing", place(audioTrack(testing::sineM4A(1.0)), 0, 1, 0),
       dir_ / "no/such/c.m4a", (dir_ / "no/such/c.m4a") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    AudioComposition composition;
    composition.durationSeconds = 1.0;
    composition.placements.push_back(c.placement);
    try {
      media_->exportM4A(composition, c.output, nullptr);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const PlatformError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.label;
    }
  }
}

// A source overwritten in place while it is exported, its size and
// modification time put back as `touch -r`, `cp -p` or `rsync --inplace -t`
// leave them, still tells by its change time: the export fails as damaged.
TEST_F(ExportEncoderTest, SourceChangedInPlaceWithItsTimesRestoredIsRefusedAsDamaged) {
  const std::string copy = dir_ / "source.m4a";
  const std::string bytes = testing::readFile(testing::sineM4A(3.0));
  testing::writeFile(copy, bytes);
  AudioComposition composition;
  composition.durationSeconds = 3.0;
  composition.placements.push_back(place(audioTrack(copy), 0, 3.0, 0));
  bool changed = false;
  std::string error;
  try {
    media_->exportM4A(composition, dir_ / "out.m4a", [&](double) {
      if (changed) return;
      changed = true;
      struct stat before;
      ASSERT_EQ(::stat(copy.c_str(), &before), 0);
      const std::string zeros(bytes.size() / 2, '\0');
      const int fd = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(bytes.size() / 2)),
                static_cast<ssize_t>(zeros.size()));
      ::close(fd);
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    });
  } catch (const PlatformError& e) {
    error = e.what();
  }
  EXPECT_TRUE(changed);
  EXPECT_EQ(error, copy + ": Invalid data found when processing input");
}

}  // namespace
}  // namespace colloquo

namespace colloquo {
namespace {

// Sets COLLOQUO_EXPORT_JOBS for one scope.
class ExportJobs {
 public:
  explicit ExportJobs(int jobs) {
    if (const char* old = std::getenv("COLLOQUO_EXPORT_JOBS")) old_ = old;
    ::setenv("COLLOQUO_EXPORT_JOBS", std::to_string(jobs).c_str(), 1);
  }
  ~ExportJobs() {
    if (old_) ::setenv("COLLOQUO_EXPORT_JOBS", old_->c_str(), 1);
    else ::unsetenv("COLLOQUO_EXPORT_JOBS");
  }

 private:
  std::optional<std::string> old_;
};

// 100 s at 48 kHz, long enough for two chunks of the output time line
// (they join at 87.38 s): a stereo 440 Hz "system" track over the whole
// length, and a mono 660 Hz "mic" track that starts 50 s into the file and
// ends at 95 s, so it spans the join and leaves the file's start and end to
// the system track alone.
std::string longTwoTrackMovie() {
  return mediaFixture(
      "export-long-two-track-50-95.mov",
      {"-f", "lavfi", "-i", "aevalsrc=0.4*sin(2*PI*440*t)|0.4*sin(2*PI*440*t):s=48000:d=100",
       "-itsoffset", "50", "-f", "lavfi", "-i", "aevalsrc=0.4*sin(2*PI*660*t):s=48000:d=45",
       "-map", "0", "-map", "1", "-c:a", "aac", "-b:a", "160k"});
}

// The same two tracks as the members of a package: two files, lossless, so
// that no level change comes from the sources' own encoding.
std::pair<std::string, std::string> longPackageMembers() {
  return {mediaFixture("export-long-sys-alac.m4a",
                       {"-f", "lavfi", "-i",
                        "aevalsrc=0.4*sin(2*PI*440*t)|0.4*sin(2*PI*440*t):s=48000:d=100",
                        "-c:a", "alac"}),
          mediaFixture("export-long-mic-50-95-alac.mov",
                       {"-itsoffset", "50", "-f", "lavfi", "-i",
                        "aevalsrc=0.4*sin(2*PI*660*t):s=48000:d=45", "-c:a", "alac"})};
}

TEST_F(ExportEncoderTest, SlowChunkedExportKeepsLevelsAcrossJoinsAndBytesForAnyWorkerCount) {
  const std::string movie = longTwoTrackMovie();
  const auto [sys, mic] = longPackageMembers();
  const struct {
    const char* label;
    MediaTrack system;
    MediaTrack microphone;
  } kCases[] = {
      {"two tracks of one movie", audioTrack(movie, 0), audioTrack(movie, 1)},
      {"package members", audioTrack(sys), audioTrack(mic)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    AudioComposition composition;
    composition.durationSeconds = 100.0;
    composition.placements.push_back(place(c.system, 0, 100.0, 0, 0.5f));
    composition.placements.push_back(place(c.microphone, 50.0, 45.0, 50.0, 0.5f));
    std::string bytes[2];
    const int jobs[2] = {1, 4};
    for (int i = 0; i < 2; ++i) {
      ExportJobs scope(jobs[i]);
      const std::string out = dir_ / ("jobs-" + std::to_string(jobs[i]) + ".m4a");
      media_->exportM4A(composition, out, nullptr);
      bytes[i] = testing::readFile(out);
    }
    EXPECT_TRUE(bytes[0] == bytes[1]) << "1 and 4 workers wrote different files";

    Decoded d = decodeFile(dir_ / "jobs-4.m4a");
    EXPECT_EQ(d.rate, 48000);
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.frames(), 100u * 48000u);
    // Each tone at half level; together they add in power.
    const double system_alone = 0.5 * 0.4 / std::sqrt(2.0);
    const double both = std::sqrt(2.0) * system_alone;
    for (double t = 0.2; t < 99.8; t += 0.1) {
      if (std::fabs(t - 50) < 0.15 || std::fabs(t - 95) < 0.15) continue;  // the mic's edges
      const double expected = t > 50 && t < 95 ? both : system_alone;
      for (int channel = 0; channel < 2; ++channel) {
        const double level = d.rms(t - 0.05, t + 0.05, channel);
        ASSERT_NEAR(20 * std::log10(level / expected), 0.0, 0.3)
            << "at " << t << " s, channel " << channel;
      }
    }
  }
}

// A source cut short while the export runs (a copy still being written, a
// disk filling up) would leave silence where its samples were: the export
// is refused with the damage message instead of being kept (and cached) as
// if whole, and once the source is whole again it exports in full. The cut
// lands after the first chunk is written.
TEST_F(ExportEncoderTest, SlowSourceCutWhileExportingIsRefusedAsDamaged) {
  const std::string movie = longTwoTrackMovie();
  const std::string moov_first =
      mediaFixture("export-long-two-track-faststart.mov",
                   {"-i", movie, "-map", "0", "-c", "copy", "-movflags", "+faststart"});
  const struct {
    const char* label;
    std::string source;
  } kCases[] = {
      {"index after the media", movie},
      {"index first", moov_first},
  };
  for (const auto& c : kCases) {
    for (int jobs : {1, 4}) {
      SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(jobs) + " workers");
      const std::string copy = dir_ / "source.mov";
      const std::string bytes = testing::readFile(c.source);
      testing::writeFile(copy, bytes);
      AudioComposition composition;
      composition.durationSeconds = 100.0;
      composition.placements.push_back(place(audioTrack(copy, 0), 0, 100.0, 0, 0.5f));
      composition.placements.push_back(place(audioTrack(copy, 1), 50.0, 45.0, 50.0, 0.5f));
      ExportJobs scope(jobs);
      bool cut = false;
      std::string error;
      try {
        media_->exportM4A(composition, dir_ / "out.m4a", [&](double) {
          if (cut) return;
          cut = true;
          ASSERT_EQ(::truncate(copy.c_str(), static_cast<off_t>(bytes.size() / 2)), 0);
        });
      } catch (const PlatformError& e) {
        error = e.what();
      }
      EXPECT_TRUE(cut);
      EXPECT_EQ(error, copy + ": Invalid data found when processing input");
      if (jobs == 1) continue;

      testing::writeFile(copy, bytes);
      Decoded d = exportAndDecode(composition);
      EXPECT_EQ(d.frames(), 100u * 48000u);
      EXPECT_NEAR(d.rms(60.0, 90.0), 0.5 * 0.4, 0.01);
    }
  }
}

}  // namespace
}  // namespace colloquo
