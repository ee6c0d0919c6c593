/*
 * Checks how a recording's path becomes audio sources with roles and one overall duration, both
 * for ordinary files and for package folders. Most tests first tell a ScriptedMedia which duration
 * and track counts a path has, then call the loader and compare roles, paths, durations or error
 * text. A path that was not scripted fails to open, and `opened` lists the paths asked for in
 * order, so tests can also tell which members were reached. The last test runs the same calls on
 * real media through FFmpeg.
 */
#include "media/probe.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "testutil/scripted_media.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::ScriptedMedia;

// Turns a failure into text that can be compared. An action that returns normally gives "(no
// error)", so an expected failure that does not happen shows up as a mismatch instead of passing.
std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// Keeps the order of the sources, so a comparison checks their order as well as their roles.
std::vector<std::string> rolesOf(const AudioSourceSet& set) {
  std::vector<std::string> roles;
  for (const auto& source : set.sources) roles.push_back(source.role);
  return roles;
}

std::vector<int> streamsOf(const AudioSourceSet& set) {
  std::vector<int> streams;
  for (const auto& source : set.sources) streams.push_back(source.track.streamIndex);
  return streams;
}

TEST(MediaProbe, LoadMediaAcceptsOnlyFiniteNonNegativeDurations) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string label;
    double seconds;
    bool accepted;
  };
  // Negative zero passes because -0.0 < 0 is false. Not-a-number would pass that comparison too,
  // which is why loadMedia also needs its finiteness test.
  const Case cases[] = {
      {"zero", 0.0, true},
      {"negative zero", -0.0, true},
      {"twelve and a half", 12.5, true},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), false},
      {"infinite", kInf, false},
      {"minus infinity", -kInf, false},
      {"negative", -0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedMedia media;
    // The last two arguments are the numbers of audio and video tracks.
    media.script("/r/talk.mov", c.seconds, 2, 1);
    if (c.accepted) {
      MediaFacts facts = loadMedia(media, "/r/talk.mov");
      EXPECT_EQ(facts.durationSeconds, c.seconds);
      EXPECT_EQ(facts.audioTracks.size(), 2u);
      EXPECT_EQ(facts.videoTracks.size(), 1u);
      EXPECT_EQ(facts.asset.path, "/r/talk.mov");
    } else {
      EXPECT_EQ(messageOf([&] { loadMedia(media, "/r/talk.mov"); }),
                "Invalid media duration: /r/talk.mov");
    }
  }
}

TEST(MediaProbe, LoadMediaPassesTheFrameworksErrorOn) {
  ScriptedMedia media;
  // Nothing is scripted for this path, so open() itself throws. loadMedia must let that error
  // through unchanged, with the path in front of the reason.
  EXPECT_EQ(messageOf([&] { loadMedia(media, "/r/broken.mov"); }),
            "/r/broken.mov: Invalid data found when processing input");
}

TEST(MediaProbe, OrdinaryFileRolesFollowPositions) {
  struct Case {
    int tracks;
    std::vector<std::string> roles;
    bool system_and_mic;
  };
  // With no audio tracks an ordinary file gives an empty list, not an error; a package member
  // without audio fails instead. From the third track on, the role stays "other".
  const Case cases[] = {
      {0, {}, false},
      {1, {"system"}, false},
      {2, {"system", "mic"}, true},
      {3, {"system", "mic", "other"}, true},
      {4, {"system", "mic", "other", "other"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tracks) + " audio tracks");
    ScriptedMedia media;
    media.script("/r/call.mov", 42.0, c.tracks, 1);
    AudioSourceSet set = loadAudioSources(media, "/r/call.mov");
    EXPECT_EQ(rolesOf(set), c.roles);
    EXPECT_EQ(hasSystemAndMic(set.sources), c.system_and_mic);
    EXPECT_EQ(set.durationSeconds, 42.0);
    ASSERT_EQ(set.assets.size(), 1u);
    EXPECT_EQ(set.assets[0].path, "/r/call.mov");
  }
}

TEST(MediaProbe, HasSystemAndMicLooksAnywhereInTheList) {
  struct Case {
    std::vector<std::string> roles;
    bool expected;
  };
  const Case cases[] = {
      {{}, false},
      {{"system"}, false},
      {{"mic"}, false},
      {{"other", "other"}, false},
      {{"system", "other"}, false},
      {{"system", "mic"}, true},
      {{"mic", "system"}, true},
      {{"other", "system", "other", "mic"}, true},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& role : c.roles) label += role + " ";
    SCOPED_TRACE("roles: " + label);
    std::vector<AudioSource> sources;
    // hasSystemAndMic reads the role alone, so an empty track will do.
    for (const auto& role : c.roles) sources.push_back({MediaTrack{}, role});
    EXPECT_EQ(hasSystemAndMic(sources), c.expected);
  }
}

// A package folder whose member files exist on disk (their media is scripted).
class Package {
 public:
  explicit Package(const std::string& name = "call.vpk") : path_(dir_ / name) {
    std::filesystem::create_directories(path_);
  }
  const std::string& path() const { return path_; }
  // Returns the member's full path, which the tests script and later compare as text with the
  // paths the loader reports.
  std::string add(const std::string& name, const std::string& bytes = "audio") {
    std::string member = path_ + "/" + name;
    testing::writeFile(member, bytes);
    return member;
  }

 private:
  // Must stay declared before path_: members are built in declaration order, and path_ is
  // initialized from this folder.
  testing::TempDir dir_;
  std::string path_;
};

TEST(MediaProbe, PackageWithBothMembers) {
  Package package;
  std::string sys = package.add("sys.m4a");
  std::string mic = package.add("mic.m4a");
  ScriptedMedia media;
  media.script(sys, 60.0, 2);  // only the first track of a member is used
  media.script(mic, 59.5, 1, 1);
  AudioSourceSet set = loadAudioSources(media, package.path());
  EXPECT_EQ(rolesOf(set), (std::vector<std::string>{"system", "mic"}));
  EXPECT_EQ(set.sources[0].track.assetPath, sys);
  EXPECT_EQ(set.sources[1].track.assetPath, mic);
  // Each member is a file of its own, so both first tracks have stream index 0; the asset path is
  // what tells the two sources apart.
  EXPECT_EQ(streamsOf(set), (std::vector<int>{0, 0}));
  EXPECT_EQ(set.durationSeconds, 60.0);
  ASSERT_EQ(set.assets.size(), 2u);
  EXPECT_EQ(set.assets[0].path, sys);
  EXPECT_EQ(set.assets[1].path, mic);
  EXPECT_TRUE(hasSystemAndMic(set.sources));
  // Each member is opened once, the system file first.
  EXPECT_EQ(media.opened, (std::vector<std::string>{sys, mic}));
}

TEST(MediaProbe, PackageDurationIsTheLongerMember) {
  Package package;
  std::string sys = package.add("sys.wav");
  std::string mic = package.add("mic.wav");
  ScriptedMedia media;
  media.script(sys, 30.0, 1);
  // The longer member is the second one, so a loader that kept the first member's duration would
  // fail here.
  media.script(mic, 31.25, 1);
  EXPECT_EQ(loadAudioSources(media, package.path()).durationSeconds, 31.25);
}

TEST(MediaProbe, SourcesNeverOutlastTheTracksByMoreThanASecond) {
  // The expected value is the smaller of the stated duration and the latest track end plus one
  // second. The forged header gives min(2142720, 3 + 1) = 4, and the long video gives min(10, 10 +
  // 1) = 10 although the audio ends at 3. With no track end above 0 there is nothing to measure
  // against, so the stated 60 stands.
  const struct {
    const char* label;
    double stated;
    double audio_end;
    double video_end;  // no video track when 0
    double expected;
  } kCases[] = {
      {"forged header: 24.8 days for 3 s", 2142720.0, 3.0, 0, 4.0},
      {"video runs on after the audio", 10.0, 3.0, 10.0, 10.0},
      {"header a little past the tracks", 3.5, 3.0, 0, 3.5},
      {"header shorter than the tracks", 2.0, 3.0, 0, 2.0},
      {"no track end known", 60.0, 0.0, 0, 60.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ScriptedMedia media;
    MediaAsset& asset = media.script("/r/talk.m4a", c.stated, 1, c.video_end > 0 ? 1 : 0);
    asset.audioTracks[0].timeRange = {0, c.audio_end};
    if (c.video_end > 0) asset.videoTracks[0].timeRange = {0, c.video_end};
    EXPECT_EQ(loadAudioSources(media, "/r/talk.m4a").durationSeconds, c.expected);
    // What the recording says of itself is left as it is.
    EXPECT_EQ(loadMedia(media, "/r/talk.m4a").durationSeconds, c.stated);
  }
  Package package;
  std::string sys = package.add("sys.m4a");
  std::string mic = package.add("mic.m4a");
  ScriptedMedia media;
  media.script(sys, 30.0, 1);
  // The limit applies to each member before the longer one is taken. The microphone file's 86400 s
  // become 29 + 1 = 30 s, which ties with the system file's 30 s.
  media.script(mic, 86400.0, 1).audioTracks[0].timeRange = {0, 29.0};
  EXPECT_EQ(loadAudioSources(media, package.path()).durationSeconds, 30.0);
}

TEST(MediaProbe, PackageWithOneOrNoMember) {
  {
    SCOPED_TRACE("microphone only");
    Package package;
    // The name is in capitals on purpose: the member must still be found and get the role "mic".
    std::string mic = package.add("MIC.m4a");
    ScriptedMedia media;
    media.script(mic, 59.5, 1);
    AudioSourceSet set = loadAudioSources(media, package.path());
    EXPECT_EQ(rolesOf(set), (std::vector<std::string>{"mic"}));
    EXPECT_EQ(set.durationSeconds, 59.5);
    EXPECT_EQ(set.assets.size(), 1u);
    EXPECT_FALSE(hasSystemAndMic(set.sources));
  }
  {
    SCOPED_TRACE("system only");
    Package package;
    std::string sys = package.add("sys.caf");
    ScriptedMedia media;
    media.script(sys, 8.0, 1);
    AudioSourceSet set = loadAudioSources(media, package.path());
    EXPECT_EQ(rolesOf(set), (std::vector<std::string>{"system"}));
    EXPECT_FALSE(hasSystemAndMic(set.sources));
  }
  {
    SCOPED_TRACE("neither");
    // A package without members is no error. It yields an empty set of duration 0, and the
    // framework is not asked to open anything.
    Package package;
    package.add("notes.txt");
    ScriptedMedia media;
    AudioSourceSet set = loadAudioSources(media, package.path());
    EXPECT_TRUE(set.sources.empty());
    EXPECT_TRUE(set.assets.empty());
    EXPECT_EQ(set.durationSeconds, 0.0);
    EXPECT_TRUE(media.opened.empty());
  }
}

TEST(MediaProbe, PackageFormatChoosesTheMembers) {
  Package package;
  package.add("info.json", R"({"format": "WAV"})");
  package.add("sys.m4a");
  // Only the WAV members are scripted. If the format in info.json were ignored and an M4A file
  // beside them chosen, opening it would fail.
  std::string sys = package.add("sys.wav");
  package.add("mic.m4a");
  std::string mic = package.add("mic.wav");
  ScriptedMedia media;
  media.script(sys, 5.0, 1);
  media.script(mic, 5.0, 1);
  AudioSourceSet set = loadAudioSources(media, package.path());
  EXPECT_EQ(media.opened, (std::vector<std::string>{sys, mic}));
  EXPECT_EQ(rolesOf(set), (std::vector<std::string>{"system", "mic"}));
}

TEST(MediaProbe, PackageMemberFailuresEndTheProbe) {
  struct Case {
    std::string label;
    bool sys_readable;
    int sys_audio;
    int mic_audio;
    std::string message;  // "%p" stands for the package folder
    bool mic_opened;
  };
  // The system file is handled first and its failure ends the loop, so the microphone file is then
  // not opened. A microphone file without audio has been opened by the time its tracks are
  // counted.
  const Case cases[] = {
      {"system file holds only video", true, 0, 1, "VPK system file has no audio track", false},
      {"microphone file holds only video", true, 1, 0, "VPK mic file has no audio track", true},
      {"system file is unreadable", false, 1, 1,
       "%p/sys.m4a: Invalid data found when processing input", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Package package;
    std::string sys = package.add("sys.m4a");
    std::string mic = package.add("mic.m4a");
    ScriptedMedia media;
    // Left unscripted, the system file fails to open.
    if (c.sys_readable) media.script(sys, 10.0, c.sys_audio, 1);
    media.script(mic, 10.0, c.mic_audio, 1);
    std::string expected = c.message;
    // Only a leading "%p" is replaced; substr(2) drops those two characters and keeps the rest,
    // such as "/sys.m4a: ...".
    if (expected.rfind("%p", 0) == 0) expected = package.path() + expected.substr(2);
    EXPECT_EQ(messageOf([&] { loadAudioSources(media, package.path()); }), expected);
    bool mic_opened = std::find(media.opened.begin(), media.opened.end(), mic) != media.opened.end();
    EXPECT_EQ(mic_opened, c.mic_opened);
  }
}

TEST(MediaProbe, PackageMemberWithInvalidDurationFails) {
  Package package;
  std::string sys = package.add("sys.m4a");
  ScriptedMedia media;
  media.script(sys, std::numeric_limits<double>::quiet_NaN(), 1);
  // The message names the member file, not the package folder, because loadMedia is given the
  // member's path.
  EXPECT_EQ(messageOf([&] { loadAudioSources(media, package.path()); }),
            "Invalid media duration: " + sys);
}

// A file named like a package is an ordinary file.
TEST(MediaProbe, FileWithPackageExtensionIsOrdinary) {
  testing::TempDir dir;
  std::string file = dir / "odd.vpk";
  testing::writeFile(file, "bytes");
  ScriptedMedia media;
  // Two tracks in this one file must give both roles, which shows that they were assigned by
  // position.
  media.script(file, 3.0, 2);
  AudioSourceSet set = loadAudioSources(media, file);
  EXPECT_EQ(rolesOf(set), (std::vector<std::string>{"system", "mic"}));
}

// The same operations over real files and the FFmpeg framework.
TEST(MediaProbe, RealFilesAndPackage) {
  std::unique_ptr<MediaFramework> media = newFFmpegMediaFramework();
  // The explicit -map options are needed to keep all three inputs, since FFmpeg by default picks a
  // single audio stream. Their order sets the stream indexes expected below.
  std::string three = testing::mediaFixture(
      "probe-three-audio.m4a",
      {"-f", "lavfi", "-i", "sine=frequency=300:duration=1", "-f", "lavfi", "-i",
       "sine=frequency=500:duration=1", "-f", "lavfi", "-i", "sine=frequency=700:duration=1",
       "-map", "0:a", "-map", "1:a", "-map", "2:a", "-c:a", "aac"});
  AudioSourceSet tracks = loadAudioSources(*media, three);
  EXPECT_EQ(rolesOf(tracks), (std::vector<std::string>{"system", "mic", "other"}));
  EXPECT_EQ(streamsOf(tracks), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(hasSystemAndMic(tracks.sources));

  std::string silent_movie = testing::mediaFixture(
      "probe-video-only.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1",
                               "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  AudioSourceSet none = loadAudioSources(*media, silent_movie);
  EXPECT_TRUE(none.sources.empty());
  // With no audio track, the duration still comes from the movie itself: ten frames at ten per
  // second.
  EXPECT_NEAR(none.durationSeconds, 1.0, 0.01);

  testing::TempDir dir;
  // The extension is in capitals, and the folder must still count as a package.
  std::string package = dir / "Call.VPK";
  std::filesystem::create_directory(package);
  std::filesystem::copy_file(testing::sineM4A(2.0), package + "/sys.m4a");
  std::filesystem::copy_file(testing::sineM4A(1.0), package + "/mic.m4a");
  AudioSourceSet set = loadAudioSources(*media, package);
  EXPECT_EQ(rolesOf(set), (std::vector<std::string>{"system", "mic"}));
  // The longer member decides. The tolerance leaves room for AAC, which codes sound in whole
  // frames and so need not end at exactly 2 s.
  EXPECT_NEAR(set.durationSeconds, 2.0, 0.03);
  EXPECT_EQ(set.sources[1].track.assetPath, package + "/mic.m4a");

  // The same silent movie that loaded without complaint on its own is an error as a package's
  // system file. The M4A file is removed so that the movie is the one system file left.
  std::filesystem::copy_file(silent_movie, package + "/sys.mp4");
  std::filesystem::remove(package + "/sys.m4a");
  EXPECT_EQ(messageOf([&] { loadAudioSources(*media, package); }),
            "VPK system file has no audio track");
}

}  // namespace
}  // namespace colloquo
