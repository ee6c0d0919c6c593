/*
 * Runs audio exports on real encoded fixtures and checks the file, the index and the errors that
 * result. A test builds a recording under its own temporary home, plants whatever should already
 * be at the destination, calls exportAudio through exportOf or directly, then probes the output.
 * Refusals are matched by message text, which also proves the order of the checks, and inode
 * numbers tell a reused file from a rewritten one. One wrapper around the media framework changes
 * the destination in the middle of an export, and the last test drives the command line program
 * instead of the function.
 */
#include "export/export_audio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "library/cache_layout.h"
#include "library/errors.h"
#include "library/json.h"
#include "library/locations.h"
#include "media/media_framework.h"
#include "media/probe.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Identifies the file behind a path, so a test can tell a file left alone from one replaced by
// another. Gives 0 when stat fails, and follows symbolic links.
ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Looks for dot-named entries directly in the folder, not in its subfolders; tests call it after
// exports and refusals to show that none was left behind. A missing folder counts as having none,
// so it can be asked about a cache folder that was never created.
bool hasHiddenFile(const std::string& dir) {
  if (!fs::exists(dir)) return false;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().front() == '.') return true;
  }
  return false;
}

// GoogleTest builds a new fixture object for each test, so no cache file or index carries over
// from one test to the next.
class ExportAudioTest : public ::testing::Test {
 protected:
  ExportAudioTest() : locations_(makeLocations(home_.path())) {
    locations_.currentDirectory = home_.path();
  }

  // A recording at `home/name`, copied from `fixture`, with an index entry.
  Recording recordingFrom(const std::string& fixture, const std::string& name,
                          const std::string& id = "rec-1") {
    // The name must be new within the test: fs::copy is given no overwrite option and fails on an
    // existing file.
    const std::string path = home_ / name;
    fs::copy(fixture, path, fs::copy_options::recursive);
    Recording r;
    r.id = id;
    r.url = path;
    // The entry is only held in the recording here. A test that needs it in the index file passes
    // it to writeIndex itself.
    r.row = Json{{"id", id}, {"path", path}};
    return r;
  }

  // A package with a system and a microphone file.
  Recording packageRecording(const std::string& name = "r.vpk") {
    // The two members differ in length, 3 s and 2 s, so a test can see which one decides the
    // duration of an export. No index row is set.
    const std::string dir = home_ / name;
    fs::create_directory(dir);
    fs::copy_file(testing::sineM4A(3.0), dir + "/sys.m4a");
    fs::copy_file(testing::sineM4A(2.0), dir + "/mic.m4a");
    Recording r;
    r.id = "pkg-1";
    r.url = dir;
    return r;
  }

  // Replaces the whole index, which also wipes any audioExportPath noted by an earlier export. The
  // folder is created first because a fresh home has no data directory yet.
  void writeIndex(const Json& entries) {
    fs::create_directories(locations_.dataDirectory);
    testing::writeFile(locations_.indexFileURL, entries.dump(2));
  }
  Json readIndex() { return Json::parse(testing::readFile(locations_.indexFileURL)); }

  // Spells out the cache path by hand, so that expectations do not lean on the code under test. An
  // id that cacheStem would change has to be passed as its stem.
  std::string cacheFile(const std::string& id, const std::string& track) {
    return locations_.dataDirectory + "/exports/" + id + "-" + track + ".m4a";
  }

  std::string exportsDir() { return locations_.dataDirectory + "/exports"; }

  // The export-audio command body on the real media framework.
  std::string exportOf(const Recording& r, TrackChoice track,
                       const std::optional<std::string>& out, bool force) {
    return exportAudio(locations_, *media_, r, track, out, force);
  }

  // Must stay declared before locations_: members are initialised in declaration order, and the
  // constructor builds locations_ from this path.
  TempDir home_;
  std::unique_ptr<MediaFramework> media_ = newFFmpegMediaFramework();
  Locations locations_;
};

// The four rows with the broken recording must fail on the path or extension alone, since a probe
// would end with a different message. The row that exports talk.mov onto itself breaks two rules
// at once, and the expected text shows that the extension is checked before the source.
TEST_F(ExportAudioTest, RefusesInOrderBeforeOpeningAnyMedia) {
  Recording movie = recordingFrom(testing::twoTrackMovie(), "talk.mov");
  Recording single = recordingFrom(testing::sineM4A(3.0), "mono.m4a", "mono-1");
  Recording package = packageRecording();
  // The link has a valid extension and a different name, so only comparing canonical paths reveals
  // that it leads to the recording.
  fs::create_symlink(single.url, home_ / "link.m4a");
  // An unreadable recording shows that a check came before any probe.
  Recording broken = recordingFrom(testing::sineM4A(3.0), "broken.m4a", "broken-1");
  // Overwrites the copy, not the shared fixture it was made from.
  testing::writeFile(broken.url, "not media");

  struct Case {
    const char* label;
    const Recording* recording;
    TrackChoice track;
    std::optional<std::string> out;
    std::string message;
  } cases[] = {
      {"protected output", &broken, TrackChoice::mixed, std::string("/usr/local/a.m4a"),
       "Refusing to write into protected system path: /usr/local/a.m4a"},
      {"protected before extension", &broken, TrackChoice::mixed, std::string("/usr/a.wav"),
       "Refusing to write into protected system path: /usr/a.wav"},
      {"wav output", &broken, TrackChoice::mixed, home_ / "a.wav",
       "Audio output must have the .m4a extension."},
      {"no extension", &broken, TrackChoice::mixed, home_ / "a", "Audio output must have the .m4a extension."},
      {"extension before source", &movie, TrackChoice::mixed, movie.url,
       "Audio output must have the .m4a extension."},
      {"the recording itself", &single, TrackChoice::mixed, single.url,
       "Output must not overwrite the source recording."},
      {"the recording through a link", &single, TrackChoice::mixed, home_ / "link.m4a",
       "Output must not overwrite the source recording."},
      {"inside the package", &package, TrackChoice::mixed, package.url + "/a.m4a",
       "Output must not modify the source package."},
      {"deep inside the package", &package, TrackChoice::system, package.url + "/x/y.m4a",
       "Output must not modify the source package."},
      {"no mic in a one-track file", &single, TrackChoice::mic, std::nullopt,
       "No mic audio track is available (source has 1)."},
  };
  for (const Case& c : cases) {
    try {
      exportOf(*c.recording, c.track, c.out, false);
      // ADD_FAILURE records the problem and carries on, so the remaining rows still run; FAIL
      // would leave the test here.
      ADD_FAILURE() << c.label << ": no error";
    } catch (const CLIError& e) {
      EXPECT_EQ(e.message(), c.message) << c.label;
    }
  }
  // Holds even for the missing mic track, which is refused only after the recording has been
  // probed: the data directory is not created before the checks pass.
  EXPECT_FALSE(fs::exists(locations_.dataDirectory)) << "nothing was written";
  EXPECT_EQ(testing::readFile(single.url), testing::readFile(testing::sineM4A(3.0)));
}

TEST_F(ExportAudioTest, ProbeFailureOfTheRecordingPassesThrough) {
  Recording broken = recordingFrom(testing::sineM4A(3.0), "broken.m4a");
  testing::writeFile(broken.url, "not media");
  try {
    exportOf(broken, TrackChoice::mixed, std::nullopt, false);
    FAIL() << "no error";
  } catch (const PlatformError& e) {
    // rfind with position 0 is a starts-with test. The message must open with the recording's
    // path, so the user learns which file could not be read.
    EXPECT_EQ(std::string(e.what()).rfind(broken.url + ": ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(hasHiddenFile(exportsDir()));
}

TEST_F(ExportAudioTest, DefaultMixedExportGoesToTheCacheAndIntoTheIndex) {
  Recording r = recordingFrom(testing::twoTrackMovie(), "talk.mov");
  // The recording is placed second, behind an unrelated entry, so a note written to the wrong row
  // or to the first one would show.
  writeIndex(Json::array({Json{{"id", "other"}}, r.row}));
  const std::string path = exportOf(r, TrackChoice::mixed, std::nullopt, false);
  EXPECT_EQ(path, cacheFile("rec-1", "mixed"));
  // The lookup for cached exports must arrive at the same path, or a finished export would not be
  // found again.
  EXPECT_EQ(path, cachedAudioExportURL(locations_, r));
  MediaFacts facts = loadMedia(*media_, path);
  EXPECT_EQ(facts.audioTracks.size(), 1u);
  EXPECT_TRUE(facts.videoTracks.empty());
  EXPECT_NEAR(facts.durationSeconds, 3.0, 0.01);
  // Exports hold recorded speech, so the file and its folder are open to their owner only.
  EXPECT_EQ(testing::fileMode(path), 0600);
  EXPECT_EQ(testing::fileMode(exportsDir()), 0700);
  EXPECT_FALSE(hasHiddenFile(exportsDir()));
  Json index = readIndex();
  EXPECT_EQ(index[1]["audioExportPath"], path);
  EXPECT_FALSE(index[0].contains("audioExportPath"));
}

TEST_F(ExportAudioTest, OnlyAFreshDefaultMixedExportIsNoted) {
  Recording r = recordingFrom(testing::twoTrackMovie(), "talk.mov");
  // The rows also cover a destination folder that does not exist yet and an upper-case extension,
  // which passes because exportAudio lowers it before comparing.
  struct Case {
    const char* label;
    TrackChoice track;
    std::optional<std::string> out;
  } cases[] = {
      {"mixed to --out", TrackChoice::mixed, home_ / "elsewhere/mix.m4a"},
      {"system track", TrackChoice::system, std::nullopt},
      {"mic track", TrackChoice::mic, std::nullopt},
      {"mic to --out", TrackChoice::mic, home_ / "mic.M4A"},
  };
  for (const Case& c : cases) {
    // Starts each row with an unnoted index, so a note found afterwards can only come from that
    // row's export.
    writeIndex(Json::array({r.row}));
    const std::string path = exportOf(r, c.track, c.out, false);
    EXPECT_EQ(path, c.out ? *c.out : cacheFile("rec-1", std::string(trackName(c.track)))) << c.label;
    EXPECT_EQ(loadMedia(*media_, path).audioTracks.size(), 1u) << c.label;
    EXPECT_EQ(testing::fileMode(path), 0600) << c.label;
    EXPECT_FALSE(readIndex()[0].contains("audioExportPath")) << c.label;
  }

  // A reused cache file is not noted either.
  writeIndex(Json::array({r.row}));
  // None of the rows above filled the mixed cache file, so this export is fresh and gets noted.
  // The index is then reset, and the second call returns the cached file before it reaches the
  // index step.
  exportOf(r, TrackChoice::mixed, std::nullopt, false);
  ASSERT_TRUE(readIndex()[0].contains("audioExportPath"));
  writeIndex(Json::array({r.row}));
  exportOf(r, TrackChoice::mixed, std::nullopt, false);
  EXPECT_FALSE(readIndex()[0].contains("audioExportPath")) << "reused";
}

// Reuse needs exactly one audio track and a length less than 0.25 s away from the recording's 3 s.
// A 2.8 s file is 0.2 s off and stays; 2.7 s and 3.3 s are 0.3 s off and are rebuilt. The 0-byte
// file is turned down by its size before any probe, so it causes no error.
TEST_F(ExportAudioTest, ReusesOrRebuildsTheCacheFile) {
  Recording r = recordingFrom(testing::sineM4A(3.0), "mono.m4a");
  const std::string cache = cacheFile("rec-1", "mixed");
  const std::string two_tracks = testing::twoTrackMovie();  // 3 s, two audio tracks
  struct Case {
    const char* label;
    std::optional<std::string> planted;  // copied to the cache path; "" = 0-byte file
    bool force;
    bool reused;
  } cases[] = {
      {"same duration", testing::sineM4A(3.0), false, true},
      {"0.2 s short", testing::sineM4A(2.8), false, true},
      {"0.3 s short", testing::sineM4A(2.7), false, false},
      {"0.3 s long", testing::sineM4A(3.3), false, false},
      {"two audio tracks", two_tracks, false, false},
      {"empty file", std::string(), false, false},
      {"forced", testing::sineM4A(3.0), true, false},
  };
  for (const Case& c : cases) {
    fs::create_directories(exportsDir());
    if (c.planted->empty()) {
      testing::writeFile(cache, "");
    } else {
      fs::copy_file(*c.planted, cache, fs::copy_options::overwrite_existing);
    }
    // Taken after planting, so a later difference comes from the export and not from the copy.
    const ino_t before = inodeOf(cache);
    EXPECT_EQ(exportOf(r, TrackChoice::mixed, std::nullopt, c.force), cache) << c.label;
    EXPECT_EQ(inodeOf(cache) == before, c.reused) << c.label;
    MediaFacts facts = loadMedia(*media_, cache);
    EXPECT_EQ(facts.audioTracks.size(), 1u) << c.label;
    if (!c.reused) {
      // Checked for rebuilt files only: the reused 2.8 s file rightly keeps its own length.
      EXPECT_NEAR(facts.durationSeconds, 3.0, 0.01) << c.label;
    }
  }
}

// Garbage has a size above 0, so the reuse check probes it and the probe's error ends the command.
// With force the reuse check is skipped, and the file is simply replaced.
TEST_F(ExportAudioTest, UnprobeableCacheFileFailsUnlessForced) {
  Recording r = recordingFrom(testing::sineM4A(3.0), "mono.m4a");
  const std::string cache = cacheFile("rec-1", "mixed");
  fs::create_directories(exportsDir());
  testing::writeFile(cache, "garbage, not an m4a");
  try {
    exportOf(r, TrackChoice::mixed, std::nullopt, false);
    FAIL() << "no error";
  } catch (const PlatformError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(cache + ": ", 0), 0u) << e.what();
  }
  EXPECT_EQ(testing::readFile(cache), "garbage, not an m4a");
  exportOf(r, TrackChoice::mixed, std::nullopt, true);
  EXPECT_EQ(loadMedia(*media_, cache).audioTracks.size(), 1u);
}

TEST_F(ExportAudioTest, OutputIsAlwaysWrittenAfresh) {
  // What a user names with --out is no cache: a file that happens to have
  // one track of the right length (here the other side's export) is replaced.
  Recording r = recordingFrom(testing::twoTrackMovie(), "talk.mov");
  const std::string out = home_ / "side.m4a";
  exportOf(r, TrackChoice::mic, out, false);
  const ino_t mic = inodeOf(out);
  // No force is needed here: the file already there is readable media, so the check on named files
  // lets it be replaced.
  exportOf(r, TrackChoice::system, out, false);
  EXPECT_NE(inodeOf(out), mic);
}

// A part goes only where --out says, starts at 0 and lasts as long as the
// part; its range is checked against the recording before anything is
// written.
TEST_F(ExportAudioTest, APartIsExportedToOutOnly) {
  Recording r = recordingFrom(testing::twoTrackMovie(), "talk.mov");  // 3 s
  writeIndex(Json::array({r.row}));
  const std::string out = home_ / "clip.m4a";
  const std::string written =
      exportAudio(locations_, *media_, r, TrackChoice::mixed, out, false, parsePart("0.5", "2"));
  EXPECT_EQ(written, out);
  MediaFacts clip = loadMedia(*media_, out);
  ASSERT_EQ(clip.audioTracks.size(), 1u);
  // The part from 0.5 to 2 becomes a range starting at 0.5 with length 2 - 0.5 = 1.5 s.
  EXPECT_NEAR(clip.durationSeconds, 1.5, 0.05);
  EXPECT_EQ(testing::fileMode(out), 0600);
  EXPECT_FALSE(fs::exists(exportsDir())) << "a part is not cached";
  EXPECT_FALSE(readIndex().at(0).contains("audioExportPath"));

  // The first row is refused before the recording is opened. The other two need its length, 3 s,
  // so they fail after the probe but before the export starts.
  const struct {
    std::optional<std::string> output;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::string message;
  } kRefused[] = {
      {std::nullopt, "1", "2",
       "A part of a recording is not cached: add --out <file.m4a> to say where it goes."},
      {home_ / "late.m4a", "3.5", std::nullopt,
       "--from 3.5 is past the end of the recording (00:03.00)."},
      {home_ / "long.m4a", "1", "4", "--to 4 is past the end of the recording (00:03.00)."},
  };
  for (const auto& c : kRefused) {
    try {
      exportAudio(locations_, *media_, r, TrackChoice::mixed, c.output, false,
                  parsePart(c.from, c.to));
      ADD_FAILURE() << c.message << ": exported";
    } catch (const CLIError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    if (c.output) {
      EXPECT_FALSE(fs::exists(*c.output)) << *c.output;
    }
  }
  EXPECT_FALSE(hasHiddenFile(home_.path()));
}

// A 3-second AAC file whose movie header claims 24.8 days: the export pads
// silence only to the end of the track, not for days.
TEST_F(ExportAudioTest, ForgedMovieDurationEndsWithTheTracks) {
  std::string bytes = testing::readFile(testing::sineM4A(3.0));
  // Finds the type field of the movie header box. Counted from there, the version is at +4, the
  // timescale at +16 and the duration at +20, which holds for version 0 only.
  const size_t mvhd = bytes.find("mvhd");
  ASSERT_NE(mvhd, std::string::npos);
  ASSERT_EQ(bytes[mvhd + 4], 0);  // version 0: 32-bit timescale and duration
  // Reads a 32-bit big-endian number, the byte order of MP4 boxes. The cast to unsigned char keeps
  // bytes above 127 from being sign-extended into the result.
  auto word = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  // The header counts duration in timescale units, so about 2.14 million seconds are multiplied by
  // the timescale. At 1000 units per second that gives some 2.14 billion, which still fits the
  // 32-bit field.
  const uint64_t forged = static_cast<uint64_t>(24.8 * 86400) * word(mvhd + 16);
  ASSERT_LT(forged, 1ull << 32);
  for (int i = 0; i < 4; ++i) bytes[mvhd + 20 + i] = static_cast<char>(forged >> (24 - 8 * i));
  const std::string forged_path = home_ / "forged.m4a";
  testing::writeFile(forged_path, bytes);
  // Makes sure the probe believes the forged header; otherwise the limits below would pass without
  // testing anything.
  ASSERT_GT(loadMedia(*media_, forged_path).durationSeconds, 2e6);

  Recording r = recordingFrom(forged_path, "talk.m4a");
  const std::string out = home_ / "out.m4a";
  exportOf(r, TrackChoice::mixed, out, false);
  const double seconds = loadMedia(*media_, out).durationSeconds;
  EXPECT_GE(seconds, 3.0);
  EXPECT_LE(seconds, 4.05);
}

// A non-media file the user names with --out (notes, an empty placeholder
// aside) keeps its bytes unless --force says to replace it.
TEST_F(ExportAudioTest, OutputThatIsNotMediaIsKeptUnlessForced) {
  Recording r = recordingFrom(testing::sineM4A(3.0), "voice.m4a");
  const std::string notes = home_ / "notes.m4a";
  testing::writeFile(notes, "notes\n");
  try {
    exportOf(r, TrackChoice::mixed, notes, false);
    FAIL() << "replaced the notes";
  } catch (const PlatformError& e) {
    // The error names the output file, not the recording, because it comes from probing what
    // already lies at the destination.
    EXPECT_EQ(std::string(e.what()).rfind(notes + ": ", 0), 0u) << e.what();
  }
  EXPECT_EQ(testing::readFile(notes), "notes\n");
  EXPECT_FALSE(hasHiddenFile(home_.path()));

  exportOf(r, TrackChoice::mixed, notes, true);
  EXPECT_EQ(loadMedia(*media_, notes).audioTracks.size(), 1u);

  const std::string empty = home_ / "empty.m4a";
  testing::writeFile(empty, "");
  // An empty file has nothing to lose: checkNamedFile probes only files larger than 0 bytes, so
  // this one is replaced without force.
  exportOf(r, TrackChoice::mixed, empty, false);
  EXPECT_EQ(loadMedia(*media_, empty).audioTracks.size(), 1u);
}

// The real framework, with something happening at a path the moment an
// export has been encoded, before it is put in place.
class MediaWithAChangeDuringExport : public MediaFramework {
 public:
  MediaWithAChangeDuringExport(MediaFramework& real, std::function<void()> change)
      : real_(real), change_(std::move(change)) {}
  MediaAsset open(const std::string& path) override { return real_.open(path); }
  // The change runs once encoding is done but before control returns to runExport, so the recheck
  // that precedes the replacement meets it. If encoding throws, the change does not happen.
  void exportM4A(const AudioComposition& c, const std::string& o,
                 const ProgressCallback& p) override {
    real_.exportM4A(c, o, p);
    change_();
  }
  std::unique_ptr<FrameGenerator> frameGenerator(const MediaTrack& track, int max_size) override {
    return real_.frameGenerator(track, max_size);
  }
  void decodeSpeechPCM(const std::string& path, const PCMSink& sink) override {
    real_.decodeSpeechPCM(path, sink);
  }
  void decodeSpeechRange(const MediaTrack& track, const TimeRange& range,
                         const PCMSink& sink) override {
    real_.decodeSpeechRange(track, range, sink);
  }

 private:
  // Borrowed, not owned: the real framework must outlive this wrapper.
  MediaFramework& real_;
  std::function<void()> change_;
};

// What appears at the --out path while the export runs meets the same rules
// at the moment it would be replaced: notes stay (unless --force), a link to
// the recording is refused, an earlier export is replaced.
TEST_F(ExportAudioTest, OutputThatAppearsDuringTheExportIsCheckedAgain) {
  Recording r = recordingFrom(testing::sineM4A(3.0), "voice.m4a");
  const std::string out = home_ / "out/voice.m4a";
  fs::create_directories(home_ / "out");
  // The link row sets force on purpose: force lifts the check for non-media files, but not the ban
  // on overwriting the recording.
  struct Case {
    const char* label;
    std::function<void()> appear;
    bool force;
    std::string refusal;  // the start of the message; empty: replaced
  } cases[] = {
      {"notes", [&] { testing::writeFile(out, "notes\n"); }, false, out + ": "},
      {"notes with --force", [&] { testing::writeFile(out, "notes\n"); }, true, ""},
      {"a link to the recording", [&] { fs::create_symlink(r.url, out); }, true,
       "Output must not overwrite the source recording."},
      {"an earlier export", [&] { fs::copy_file(testing::sineM4A(1.0), out); }, false, ""},
  };
  for (const Case& c : cases) {
    // Clears what the previous row left, so the checks before the export find nothing and only the
    // recheck can refuse. Removing a link leaves the recording it points to.
    fs::remove(out);
    MediaWithAChangeDuringExport media(*media_, c.appear);
    std::string error;
    try {
      exportAudio(locations_, media, r, TrackChoice::mixed, out, c.force);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(error, "") << c.label;
      // A length of 3 s shows that the new export won: the earlier export planted by the last row
      // lasts only 1 s.
      EXPECT_NEAR(loadMedia(*media_, out).durationSeconds, 3.0, 0.1) << c.label;
    } else {
      EXPECT_EQ(error.rfind(c.refusal, 0), 0u) << c.label << ": " << error;
    }
    EXPECT_FALSE(hasHiddenFile(home_ / "out")) << c.label;
  }
  // The recording must still be readable audio after the link to it appeared at the destination.
  EXPECT_EQ(loadMedia(*media_, r.url).audioTracks.size(), 1u);
  fs::remove(out);
  // Repeats the notes case on its own, because the loop compares messages only and does not read
  // back the bytes that must survive.
  MediaWithAChangeDuringExport notes(*media_, [&] { testing::writeFile(out, "notes\n"); });
  EXPECT_THROW(exportAudio(locations_, notes, r, TrackChoice::mixed, out, false), PlatformError);
  EXPECT_EQ(testing::readFile(out), "notes\n");
}

// Ids are names the recorder chose; one of 100 Chinese characters is 300
// bytes, past the 255-byte name limit once "-mixed.m4a" is added.
TEST_F(ExportAudioTest, LongNonAsciiIdExportsToTheHashNamedCacheFile) {
  std::string id;
  for (int i = 0; i < 100; ++i) id += "会";
  Recording r = recordingFrom(testing::sineM4A(3.0), "voice.m4a", id);
  const std::string stem = cacheStem(locations_, id);
  // The id itself cannot serve as a file name, so cacheStem gives a substitute, and the expected
  // cache path is built from that stem.
  EXPECT_EQ(stem.rfind("file-", 0), 0u);
  EXPECT_EQ(exportOf(r, TrackChoice::mixed, std::nullopt, false),
            cacheFile(stem, "mixed"));
  EXPECT_TRUE(fs::exists(cacheFile(stem, "mixed")));
}

TEST_F(ExportAudioTest, PackageExportsStayOutsideThePackage) {
  Recording package = packageRecording();
  // The name begins with the package's own path, yet the file lies next to it. It is allowed
  // because exportAudio compares against the package path followed by a slash.
  const std::string beside = home_ / "r.vpk-a.m4a";
  EXPECT_EQ(exportOf(package, TrackChoice::mixed, beside, false), beside);
  MediaFacts facts = loadMedia(*media_, beside);
  EXPECT_EQ(facts.audioTracks.size(), 1u);
  // The longer member file sets the duration; the shorter is padded.
  EXPECT_NEAR(facts.durationSeconds, 3.0, 0.01);

  const std::string mic = exportOf(package, TrackChoice::mic, std::nullopt, false);
  EXPECT_EQ(mic, cacheFile("pkg-1", "mic"));
  // The microphone file lasts 2 s, but a one-side export is composed over the whole recording's
  // duration, so it comes out at 3 s.
  EXPECT_NEAR(loadMedia(*media_, mic).durationSeconds, 3.0, 0.01);
  EXPECT_EQ(fs::directory_iterator(package.url) == fs::directory_iterator(), false);
  size_t members = 0;
  for (const auto& entry : fs::directory_iterator(package.url)) {
    (void)entry;
    ++members;
  }
  // Just sys.m4a and mic.m4a, as packageRecording made them.
  EXPECT_EQ(members, 2u) << "the package is unchanged";
}

TEST_F(ExportAudioTest, CommandLinePrintsThePathOrTheSixKeys) {
  const std::string movie = home_ / "talk.mov";
  fs::copy_file(testing::twoTrackMovie(), movie);
  // Runs with the test's home, so the program's cache lands under the same data directory that
  // locations_ describes. The recording is given by path, and its id is derived from that path.
  testing::ProcessResult plain = testing::runCLI({"export-audio", movie}, home_.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string cache =
      locations_.dataDirectory + "/exports/" + pathRecordingId(movie) + "-mixed.m4a";
  // Plain output is the path and a newline, nothing more, so a script can use it directly.
  EXPECT_EQ(plain.out, cache + "\n");

  testing::ProcessResult json =
      testing::runCLI({"export-audio", movie, "--track", "mic", "--json"}, home_.path());
  ASSERT_EQ(json.status, 0) << json.err;
  Json object = Json::parse(json.out);
  const std::string mic =
      locations_.dataDirectory + "/exports/" + pathRecordingId(movie) + "-mic.m4a";
  EXPECT_EQ(object.size(), 6u) << json.out;
  EXPECT_EQ(object["id"], pathRecordingId(movie));
  EXPECT_EQ(object["track"], "mic");
  EXPECT_EQ(object["outputPath"], mic);
  EXPECT_NEAR(object["durationSeconds"].get<double>(), 3.0, 0.01);
  EXPECT_EQ(object["fileSizeBytes"].get<int64_t>(), static_cast<int64_t>(fs::file_size(mic)));
  // Describes the recording, not the export: it is true although the written file holds only the
  // microphone side.
  EXPECT_EQ(object["isDualTrack"], true);

  // Track names are matched with their case, so "Mixed" is refused. The message goes to standard
  // error and standard output stays empty.
  testing::ProcessResult bad =
      testing::runCLI({"export-audio", movie, "--track", "Mixed"}, home_.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "colloquo-cli: --track must be mixed, system, or mic.\n");
  EXPECT_EQ(bad.out, "");
}

}  // namespace
}  // namespace colloquo
