/*
 * Decodes generated media through the media framework and checks the 16 kHz mono samples that
 * reach the sink. Whole-file tests look at duration, pitch, chunk size, early stop and error text.
 * Range tests first open the file for its audio track, then compare sample counts and the place
 * where sound begins with the file's time line. The last test holds a range against the same
 * stretch of a full decode.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "media/media_framework.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::mediaFixture;

struct Decoded {
  std::vector<int16_t> samples;
  size_t chunks = 0;
  size_t largestChunk = 0;
};

// The sink accepts every chunk, so decoding ends only with the stream or its stated duration. A
// decoding error is not caught here and fails the calling test.
Decoded decodeAll(const std::string& path) {
  auto media = newFFmpegMediaFramework();
  Decoded decoded;
  media->decodeSpeechPCM(path, [&](const int16_t* samples, size_t count) {
    decoded.samples.insert(decoded.samples.end(), samples, samples + count);
    ++decoded.chunks;
    decoded.largestChunk = std::max(decoded.largestChunk, count);
    return true;
  });
  return decoded;
}

// Upward zero crossings per second of 16 kHz samples: the tone's frequency.
double toneFrequency(const std::vector<int16_t>& samples) {
  // Each cycle counts once, even when a sample is exactly zero: 880 crossings in 32000 samples
  // give 440 Hz. No samples give 0/0, a NaN that fails the comparison in the caller.
  size_t crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
  }
  return crossings / (samples.size() / 16000.0);
}

TEST(SpeechPCM, ResamplesToSixteenKilohertzMonoKeepingDurationAndPitch) {
  struct Case {
    std::string label;
    std::string fixture;
    double seconds;
  };
  const std::vector<Case> cases = {
      {"stereo 48 kHz WAV",
       mediaFixture("speech-pcm-stereo48k.wav",
                    {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
                     "-ac", "2", "-c:a", "pcm_s16le"}),
       2.0},
      {"stereo 48 kHz AAC in M4A",
       mediaFixture("speech-pcm-stereo48k.m4a",
                    {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1.5",
                     "-ac", "2", "-c:a", "aac"}),
       1.5},
      {"mono 8 kHz WAV (upsampled)",
       mediaFixture("speech-pcm-mono8k.wav",
                    {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1",
                     "-c:a", "pcm_s16le"}),
       1.0},
      {"5.1 44.1 kHz float in MKV",
       mediaFixture("speech-pcm-surround.mkv",
                    {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1",
                     "-af", "pan=5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0", "-c:a",
                     "pcm_f32le"}),
       1.0},
  };
  for (const Case& c : cases) {
    Decoded decoded = decodeAll(c.fixture);
    double seconds = decoded.samples.size() / 16000.0;
    // The tolerance is 80 samples, tighter than AAC padding: 1.5 s at 48 kHz is 72000 samples, and
    // filling 71 frames of 1024 would add 704, about 15 ms. The M4A case therefore needs the cut
    // at the stream's duration.
    EXPECT_NEAR(seconds, c.seconds, 0.005) << c.label;
    EXPECT_LE(decoded.largestChunk, 8192u) << c.label;
    EXPECT_GT(decoded.chunks, 0u) << c.label;
    // A wrong input rate shows up here: 44.1 kHz audio taken for 48 kHz would sound at about 479
    // Hz.
    EXPECT_NEAR(toneFrequency(decoded.samples), 440.0, 5.0) << c.label;
  }
}

TEST(SpeechPCM, LongInputArrivesInBoundedChunks) {
  std::string fixture = mediaFixture(
      "speech-pcm-long.wav",
      {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "20", "-c:a", "pcm_s16le"});
  Decoded decoded = decodeAll(fixture);
  EXPECT_NEAR(decoded.samples.size() / 16000.0, 20.0, 0.005);
  EXPECT_LE(decoded.largestChunk, 8192u);
  // Packed full, 320000 samples would take 40 calls (39 of 8192 and one of 512). More than 40
  // shows that output is passed on as frames are converted, not gathered first.
  EXPECT_GT(decoded.chunks, 40u);
}

TEST(SpeechPCM, StopsAsSoonAsTheSinkDeclines) {
  std::string fixture = mediaFixture(
      "speech-pcm-long.wav",
      {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "20", "-c:a", "pcm_s16le"});
  auto media = newFFmpegMediaFramework();
  size_t calls = 0;
  media->decodeSpeechPCM(fixture, [&](const int16_t*, size_t) {
    ++calls;
    // The third call returns false. The window then counts as done, which ends the decode loop and
    // also skips the final drain, so a fourth call would mean a refusal was ignored.
    return calls < 3;
  });
  EXPECT_EQ(calls, 3u);
}

TEST(SpeechPCM, FailuresNameThePathAndTheCause) {
  testing::TempDir dir;
  std::string text_file = dir / "notes.m4a";
  testing::writeFile(text_file, "this is not a media file at all\n");
  std::string video_only = mediaFixture(
      "speech-pcm-video-only.mp4",
      {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=5:duration=1", "-c:v", "mpeg4"});
  struct Case {
    std::string label;
    std::string path;
    std::string message;
  };
  // The first two cases fail while the file is opened, the third only after opening, when no audio
  // stream is found. Each message is the path, a colon and the cause.
  const std::vector<Case> cases = {
      {"missing file", dir / "missing.m4a", dir / "missing.m4a" + ": No such file or directory"},
      {"not media", text_file, text_file + ": Invalid data found when processing input"},
      {"no audio stream", video_only, video_only + ": no audio track to decode"},
  };
  auto media = newFFmpegMediaFramework();
  for (const Case& c : cases) {
    try {
      media->decodeSpeechPCM(c.path, [](const int16_t*, size_t) { return true; });
      // Reached only when nothing was thrown; the remaining cases still run.
      ADD_FAILURE() << c.label << ": no error";
    } catch (const PlatformError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.label;
    }
  }
}

// The first sample whose magnitude passes `level`, or -1.
long onset(const std::vector<int16_t>& samples, int level = 3000) {
  for (size_t i = 0; i < samples.size(); ++i) {
    // The sample is widened to int before its magnitude is taken, so -32768 does not overflow.
    if (std::abs(samples[i]) > level) return static_cast<long>(i);
  }
  return -1;
}

TEST(SpeechPCM, RangeDecodeStandsOnTheFilesTimeLine) {
  // 48 kHz stereo: silence 0-3 s, a 440 Hz tone 3-5 s, silence to 8 s.
  std::string wav = mediaFixture(
      "speech-range-beep.wav",
      {"-f", "lavfi", "-i",
       "aevalsrc='if(between(t,3,5),0.5*sin(2*PI*440*t),0)':s=48000:d=8", "-ac", "2", "-c:a",
       "pcm_s16le"});
  // The same tone in a track that starts 2 s into its file (an edit list).
  std::string late = mediaFixture(
      "speech-range-late.mp4",
      {"-itsoffset", "2", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3",
       "-c:a", "aac"});
  auto media = newFFmpegMediaFramework();
  MediaAsset wav_asset = media->open(wav);
  MediaAsset late_asset = media->open(late);
  // These must stop the test, because the lines below index the first track.
  ASSERT_EQ(wav_asset.audioTracks.size(), 1u);
  ASSERT_EQ(late_asset.audioTracks.size(), 1u);
  // The margin leaves room for encoder priming: one AAC frame of 1024 samples at 48 kHz lasts
  // about 21 ms.
  ASSERT_NEAR(late_asset.audioTracks[0].timeRange.start, 2.0, 0.05);
  const TimeRange lateRange = late_asset.audioTracks[0].timeRange;

  struct Case {
    std::string label;
    MediaTrack track;
    TimeRange range;
    size_t samples;  // delivered
    long onset;      // first loud sample, -1 for none
  };
  // Onsets count from the start of the range: the tone at 3 s in a range from 2.5 s is 0.5 x 16000
  // = 8000. That case seeks to 1.5 s, one second early, and drops the extra samples. Silence is
  // added only before a late track (2 s, 32000 samples), never after the end, so 6 s to 11 s of an
  // 8 s file gives 32000 samples, not 80000.
  const std::vector<Case> cases = {
      {"whole file", wav_asset.audioTracks[0], {0, 8}, 128000, 48000},
      {"range after a seek", wav_asset.audioTracks[0], {2.5, 2}, 32000, 8000},
      {"range inside the tone", wav_asset.audioTracks[0], {3.5, 1}, 16000, 0},
      {"range in the silence", wav_asset.audioTracks[0], {5.5, 1}, 16000, -1},
      {"range past the end stops where the track ends", wav_asset.audioTracks[0], {6, 5},
       32000, -1},
      {"late track from the file's start is preceded by silence", late_asset.audioTracks[0],
       {0, 5}, 80000, 32000},
      // The track's range begins with the encoder's priming, which decodes
      // to nothing: the sound itself starts at 2 s.
      {"late track on its own range", late_asset.audioTracks[0], lateRange,
       static_cast<size_t>(std::lround((5.0 - lateRange.start) * 16000)),
       std::lround((2.0 - lateRange.start) * 16000)},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> samples;
    size_t largest = 0;
    media->decodeSpeechRange(c.track, c.range, [&](const int16_t* s, size_t n) {
      samples.insert(samples.end(), s, s + n);
      largest = std::max(largest, n);
      return true;
    });
    EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(c.samples), 16)
        << c.label;
    EXPECT_LE(largest, 8192u) << c.label;
    // Silence is compared exactly, since the 48-sample margin below would let a sound at sample 0
    // pass for -1.
    if (c.onset < 0) {
      EXPECT_EQ(onset(samples), -1) << c.label;
    } else {
      // A 440 Hz cycle is about 36 samples long, so the tone passes the level well within this 3
      // ms margin.
      EXPECT_NEAR(static_cast<double>(onset(samples)), static_cast<double>(c.onset), 48)
          << c.label;
    }
  }
}

TEST(SpeechPCM, RangeDecodeMatchesTheWholeDecodeSampleForSample) {
  // The source is already 16 kHz mono 16-bit, so exact equality can be asked for. Its pitch climbs
  // steadily from 200 Hz to 1400 Hz, so a range placed slightly off would not match.
  std::string wav = mediaFixture(
      "speech-range-sweep.wav",
      {"-f", "lavfi", "-i", "aevalsrc='0.5*sin(2*PI*(200+100*t)*t)':s=16000:d=6", "-c:a",
       "pcm_s16le"});
  auto media = newFFmpegMediaFramework();
  MediaTrack track = media->open(wav).audioTracks.at(0);
  std::vector<int16_t> whole, part;
  media->decodeSpeechRange(track, {0, 6}, [&](const int16_t* s, size_t n) {
    whole.insert(whole.end(), s, s + n);
    return true;
  });
  // Starting at 2.25 s makes the decoder seek to 1.25 s, so this range takes the seeking path
  // while the one above reads from the start.
  media->decodeSpeechRange(track, {2.25, 3}, [&](const int16_t* s, size_t n) {
    part.insert(part.end(), s, s + n);
    return true;
  });
  ASSERT_EQ(whole.size(), 96000u);
  ASSERT_EQ(part.size(), 48000u);
  // 2.25 s is sample 36000. The size checks above keep this comparison inside both vectors, as it
  // reads the whole decode up to sample 84000.
  EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 36000));
}

}  // namespace
}  // namespace colloquo
