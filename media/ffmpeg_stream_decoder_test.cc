// The export, the still frames and the speech samples read media through one
// stream decoder, so damaged files give the same outcome to all three.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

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

// 4 s of video (10 fps, a keyframe every second) and a 440 Hz tone, with
// the index first so that damage to the media data leaves it readable.
std::string movie() {
  return mediaFixture("damage-source.mp4",
                      {"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=4", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=44100:duration=4", "-pix_fmt", "yuv420p",
                       "-c:v", "libx264", "-g", "10", "-c:a", "aac", "-movflags", "+faststart"});
}

struct Outcome {
  std::string exportError;
  double exportSeconds = 0;
  std::string pcmError;
  size_t pcmSamples = 0;
  std::string earlyFrameError;
  std::string lateFrameError;
};

std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

Outcome readAllWays(MediaFramework& media, const std::string& path, const std::string& out) {
  Outcome outcome;
  MediaAsset asset = media.open(path);
  EXPECT_EQ(asset.audioTracks.size(), 1u);
  EXPECT_EQ(asset.videoTracks.size(), 1u);
  outcome.exportError = errorOf([&] {
    AudioComposition composition;
    composition.durationSeconds = 4.0;
    AudioPlacement placement;
    placement.track = asset.audioTracks[0];
    placement.duration = 4.0;
    composition.placements.push_back(placement);
    media.exportM4A(composition, out, nullptr);
    outcome.exportSeconds = media.open(out).durationSeconds;
  });
  outcome.pcmError = errorOf([&] {
    media.decodeSpeechPCM(path, [&](const int16_t*, size_t count) {
      outcome.pcmSamples += count;
      return true;
    });
  });
  auto generator = media.frameGenerator(asset.videoTracks[0], 1280);
  outcome.earlyFrameError = errorOf([&] { generator->imageAt(0.5); });
  outcome.lateFrameError = errorOf([&] { generator->imageAt(3.5); });
  return outcome;
}

TEST(StreamDecoder, DamagedFilesGiveTheSameOutcomeToEveryReader) {
  TempDir dir;
  const std::string whole = readFile(movie());
  auto media = newFFmpegMediaFramework();

  // Garbage over a stretch in the middle of the media data: the damaged
  // packets are skipped, silence takes their place, and everything after
  // them decodes.
  std::string garbled = whole;
  for (size_t i = garbled.size() / 2; i < garbled.size() / 2 + 3000; ++i) garbled[i] = '\xff';
  writeFile(dir / "garbled.mp4", garbled);
  Outcome middle = readAllWays(*media, dir / "garbled.mp4", dir / "garbled.m4a");
  EXPECT_EQ(middle.exportError, "");
  EXPECT_NEAR(middle.exportSeconds, 4.0, 0.05);
  EXPECT_EQ(middle.pcmError, "");
  EXPECT_GT(middle.pcmSamples, 3u * 16000u);
  EXPECT_EQ(middle.earlyFrameError, "");
  EXPECT_EQ(middle.lateFrameError, "");

  // Cut in half: the stream ends in damage. The export keeps its length
  // with silence, the speech samples end where the data does, and a frame
  // beyond the cut is an error naming the file and the damage.
  const std::string cut_path = dir / "cut.mp4";
  writeFile(cut_path, whole.substr(0, whole.size() / 2));
  Outcome cut = readAllWays(*media, cut_path, dir / "cut.m4a");
  EXPECT_EQ(cut.exportError, "");
  EXPECT_NEAR(cut.exportSeconds, 4.0, 0.05);
  EXPECT_EQ(cut.pcmError, "");
  EXPECT_GT(cut.pcmSamples, 16000u / 2);
  EXPECT_LT(cut.pcmSamples, 3u * 16000u);
  EXPECT_EQ(cut.earlyFrameError, "");
  EXPECT_EQ(cut.lateFrameError, cut_path + ": Invalid data found when processing input");
}

// 440 Hz on the first track and 660 Hz on the second, both at amplitude 0.4
// for 8 s, with the index first.
std::string twoTones() {
  return mediaFixture("damage-two-tones.mov",
                      {"-f", "lavfi", "-i", "aevalsrc=0.4*sin(2*PI*440*t):s=48000:d=8", "-f",
                       "lavfi", "-i", "aevalsrc=0.4*sin(2*PI*660*t):s=48000:d=8", "-map", "0",
                       "-map", "1", "-c:a", "aac", "-movflags", "+faststart"});
}

// A copy of `bytes` (an MPEG-4 file) whose first track lists the second half
// of its chunks past the end of the file.
std::string firstTrackRunsPastTheEnd(std::string bytes) {
  const size_t table = bytes.find("stco");
  EXPECT_NE(table, std::string::npos);
  uint32_t count = 0;
  for (int b = 0; b < 4; ++b) count = count << 8 | static_cast<unsigned char>(bytes[table + 8 + b]);
  for (uint32_t i = count / 2; i < count; ++i) {
    const uint32_t offset = static_cast<uint32_t>(bytes.size()) + 1000 * (i + 1);
    for (int b = 0; b < 4; ++b) {
      bytes[table + 12 + 4 * i + b] = static_cast<char>(offset >> (24 - 8 * b));
    }
  }
  return bytes;
}

double rms(const std::vector<int16_t>& samples, size_t from, size_t to) {
  double sum = 0;
  to = std::min(to, samples.size());
  if (to <= from) return 0;
  for (size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / double(to - from)) / 32768.0;
}

// Damage in one track ends that track alone: the export (which reads both
// tracks of the file together) and the speech samples of the intact track
// keep its level after the damaged one has gone silent.
TEST(StreamDecoder, DamageInOneTrackLeavesTheOtherAtItsLevel) {
  TempDir dir;
  auto media = newFFmpegMediaFramework();
  const std::string damaged = dir / "damaged.mov";
  writeFile(damaged, firstTrackRunsPastTheEnd(readFile(twoTones())));
  MediaAsset asset = media->open(damaged);
  ASSERT_EQ(asset.audioTracks.size(), 2u);
  const double tone = 0.4 / std::sqrt(2.0);

  std::vector<int16_t> speech;
  media->decodeSpeechRange(asset.audioTracks[1], {0, 8}, [&](const int16_t* s, size_t n) {
    speech.insert(speech.end(), s, s + n);
    return true;
  });
  EXPECT_NEAR(rms(speech, 6 * 16000, 7 * 16000), tone, 0.02);

  AudioComposition composition;
  composition.durationSeconds = 8;
  for (const MediaTrack& track : asset.audioTracks) {
    AudioPlacement placement;
    placement.track = track;
    placement.duration = 8;
    placement.volume = 0.5f;
    composition.placements.push_back(placement);
  }
  const std::string out = dir / "mixed.m4a";
  media->exportM4A(composition, out, nullptr);
  std::vector<int16_t> mixed;
  media->decodeSpeechPCM(out, [&](const int16_t* s, size_t n) {
    mixed.insert(mixed.end(), s, s + n);
    return true;
  });
  // Both tones at half level before the damage, the second alone after it.
  EXPECT_NEAR(rms(mixed, 1 * 16000, 2 * 16000), 0.5 * tone * std::sqrt(2.0), 0.02);
  EXPECT_NEAR(rms(mixed, 6 * 16000, 7 * 16000), 0.5 * tone, 0.02);
}

}  // namespace
}  // namespace colloquo
