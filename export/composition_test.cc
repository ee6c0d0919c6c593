/*
 * Checks the export code at three depths. The ExportComposeTest cases feed made-up tracks to
 * composeAudio and compositionInRange and compare the resulting times and volumes, with no files
 * involved. The ExportRunTest cases drive runExport with FakeMedia in place of an encoder, so they
 * can look at the composition and output path it was handed, make it fail or die halfway, and then
 * inspect the folder. ExportRunMediaTest repeats the main paths with the FFmpeg framework on real
 * audio. Several cases run once with unnamed and once with named temporaries, because runExport
 * reports failures differently for the two.
 */
#include "export/composition.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "library/pending_outputs.h"
#include "library/temporary_files.h"
#include "library/temporary_names.h"
#include "media/probe.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The asset path need not exist: composeAudio only calculates with the time range, and FakeMedia
// never opens a source.
AudioSource sourceAt(double start, double duration, const std::string& role = "system") {
  AudioSource source;
  source.track.assetPath = "/recordings/r.mov";
  source.track.streamIndex = 1;
  source.track.timeRange = {start, duration};
  source.role = role;
  return source;
}

// Every file in `dir` whose name starts with a dot.
std::vector<std::string> hiddenFiles(const std::string& dir) {
  // The directory iterator gives no fixed order, so callers compare counts, emptiness or a list of
  // one name. A temporary without a name has no directory entry and never shows up here.
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.empty() && name[0] == '.') found.push_back(name);
  }
  return found;
}

TEST(ExportComposeTest, EverySelectedSourceTakesAnEqualShare) {
  struct Case {
    size_t sources;
    // Compared exactly below: 1.0f / 3.0f is the same float division composeAudio performs, so no
    // tolerance is needed.
    float volume;
  } cases[] = {{1, 1.0f}, {2, 0.5f}, {3, 1.0f / 3.0f}};
  for (const Case& c : cases) {
    // The copies are identical, yet each one gets its own placement and counts in the share;
    // nothing merges duplicates.
    std::vector<AudioSource> sources(c.sources, sourceAt(0, 10));
    AudioComposition composition = composeAudio(sources, 10);
    ASSERT_EQ(composition.placements.size(), c.sources) << c.sources << " sources";
    for (const AudioPlacement& p : composition.placements) {
      EXPECT_EQ(p.volume, c.volume) << c.sources << " sources";
    }
  }
}

TEST(ExportComposeTest, ClipsToTheRecordingAndKeepsEachTrackInPlace) {
  struct Case {
    const char* label;
    TimeRange track;
    bool placed;
    double start;     // source start and output time alike
    double duration;
  } cases[] = {
      {"whole recording", {0, 20}, true, 0, 20},
      {"starts at 12 s", {12, 5}, true, 12, 5},
      {"longer than the recording", {0, 25}, true, 0, 20},
      {"late and cut at the end", {15, 10}, true, 15, 5},
      {"starts before zero", {-1, 4}, true, 0, 3},
      {"starts after the end", {21, 3}, false, 0, 0},
      {"starts exactly at the end", {20, 3}, false, 0, 0},
      {"empty track", {3, 0}, false, 0, 0},
  };
  for (const Case& c : cases) {
    // The end is worked out from the unclipped start: a track {-1, 4} ends at 3, so clipping its
    // start to 0 leaves 3 s, not 4. A track {15, 10} would end at 25, is cut to 20 and keeps 5 s.
    // A track {20, 3} is cut to a length of 0 and dropped, since a placement needs a length above
    // zero.
    AudioSource source = sourceAt(c.track.start, c.track.duration);
    AudioComposition composition = composeAudio({source}, 20);
    // Holds for the dropped tracks too: the duration comes from the recording, not from what was
    // placed.
    EXPECT_EQ(composition.durationSeconds, 20) << c.label;
    ASSERT_EQ(composition.placements.size(), c.placed ? 1u : 0u) << c.label;
    // With nothing placed there is no element 0 to look at.
    if (!c.placed) continue;
    const AudioPlacement& p = composition.placements[0];
    EXPECT_DOUBLE_EQ(p.sourceStart, c.start) << c.label;
    EXPECT_DOUBLE_EQ(p.at, c.start) << c.label;
    EXPECT_DOUBLE_EQ(p.duration, c.duration) << c.label;
    EXPECT_EQ(p.track.assetPath, "/recordings/r.mov") << c.label;
    EXPECT_EQ(p.track.streamIndex, 1) << c.label;
  }
}

TEST(ExportComposeTest, SourceOutsideTheRecordingStillCountsInTheShare) {
  AudioComposition composition =
      composeAudio({sourceAt(0, 8), sourceAt(30, 5, "mic"), sourceAt(2, 4, "other")}, 10);
  // The track at 30 s lies wholly past the 10 s window (10 - 30 is negative), so it gets no
  // placement, but the share was already fixed at 1/3 from the three sources passed in.
  ASSERT_EQ(composition.placements.size(), 2u);
  EXPECT_EQ(composition.placements[0].volume, 1.0f / 3.0f);
  EXPECT_EQ(composition.placements[1].volume, 1.0f / 3.0f);
  // Placements follow the order of the sources, so index 1 is the third source, moved up by the
  // dropped one.
  EXPECT_DOUBLE_EQ(composition.placements[1].at, 2);
  // Silence pads the composition to the recording's full duration.
  EXPECT_EQ(composition.durationSeconds, 10);
}

TEST(ExportComposeTest, DurationIsKeptAtSixHundredthsOfASecond) {
  // 2.0004 * 600 = 1200.24 rounds down to 1200 ticks; 2.0009 * 600 = 1200.54 on the next line
  // rounds up to 1201.
  EXPECT_DOUBLE_EQ(composeAudio({sourceAt(0, 1)}, 2.0004).durationSeconds, 1200.0 / 600);
  EXPECT_DOUBLE_EQ(composeAudio({sourceAt(0, 1)}, 2.0009).durationSeconds, 1201.0 / 600);
  // The duration is set before the early return for an empty source list, so the result is 5 s of
  // silence, not an empty composition.
  EXPECT_EQ(composeAudio({}, 5).durationSeconds, 5);
  EXPECT_EQ(composeAudio({}, 5).placements.size(), 0u);
}

TEST(ExportComposeTest, RangeCutsTheTimeLineAndStartsAtZero) {
  AudioComposition composition;
  composition.durationSeconds = 100;
  AudioPlacement early;  // source [5, 35) at 0
  // Differs from `at` on purpose. composeAudio always makes the two equal, which would hide a
  // mix-up between source time and time line in compositionInRange.
  early.sourceStart = 5;
  early.duration = 30;
  early.at = 0;
  early.volume = 0.5f;
  AudioPlacement late = early;  // source [40, 90) at 40
  late.sourceStart = 40;
  late.duration = 50;
  late.at = 40;
  composition.placements = {early, late};

  struct Expected {
    double sourceStart, duration, at;
  };
  // For {20, 30} the window is [20, 50). The early placement is heard until 30, so 10 s remain,
  // read from 5 + 20 = 25 and put at 0. The late one starts at 40, so it keeps its source start,
  // lasts 10 s and lands at 40 - 20 = 20.
  struct Case {
    const char* label;
    TimeRange range;
    double duration;
    // Empty for {90, 45}: the late placement ends exactly at 90, so nothing sounds, yet the part
    // still lasts the 10 s up to 100. For {120, 10} the cut end, 100, lies before the start, which
    // gives a duration of 0.
    std::vector<Expected> placements;
  } cases[] = {
      {"first slice", {0, 45}, 45, {{5, 30, 0}, {40, 5, 40}}},
      {"middle slice", {45, 45}, 45, {{45, 45, 0}}},
      {"slice across the first end", {20, 30}, 30, {{25, 10, 0}, {40, 10, 20}}},
      {"range past the end is cut", {90, 45}, 10, {}},
      {"range beyond the end", {120, 10}, 0, {}},
  };
  for (const Case& c : cases) {
    AudioComposition part = compositionInRange(composition, c.range);
    EXPECT_DOUBLE_EQ(part.durationSeconds, c.duration) << c.label;
    // Must stop the test on a mismatch, as the loop below indexes both lists by the expected
    // count.
    ASSERT_EQ(part.placements.size(), c.placements.size()) << c.label;
    for (size_t i = 0; i < c.placements.size(); ++i) {
      EXPECT_DOUBLE_EQ(part.placements[i].sourceStart, c.placements[i].sourceStart) << c.label;
      EXPECT_DOUBLE_EQ(part.placements[i].duration, c.placements[i].duration) << c.label;
      EXPECT_DOUBLE_EQ(part.placements[i].at, c.placements[i].at) << c.label;
      EXPECT_EQ(part.placements[i].volume, 0.5f) << c.label;
    }
  }
}

// Records what it is asked to export and writes a few bytes, or writes part
// of a file and then fails, as an interrupted encoder would.
class FakeMedia : public MediaFramework {
 public:
  // Throws so that a test which unexpectedly opens media through the fake fails loudly.
  MediaAsset open(const std::string&) override { throw CLIError("unused"); }
  void exportM4A(const AudioComposition& composition, const std::string& output_path,
                 const ProgressCallback&) override {
    // Both notes are taken before anything can go wrong, so a test can still read the path after a
    // failed export.
    exported.push_back(composition);
    outputs.push_back(output_path);
    // Listed while runExport holds its temporary, which it makes before calling the encoder; this
    // is the only moment a hidden name can be observed.
    if (!watched.empty()) seen.push_back(hiddenFiles(watched));
    testing::writeFile(output_path, failing || killed ? "partial" : "new export");
    // SIGKILL cannot be caught, so no destructor or handler runs and the temporary stays as it is.
    if (killed) ::raise(SIGKILL);
    // The message starts with the output path and a colon, the prefix runExport looks for when it
    // puts the destination in place of an unnamed temporary's path.
    if (failing) throw PlatformError(output_path, "Input/output error");
  }
  std::unique_ptr<FrameGenerator> frameGenerator(const MediaTrack&, int) override {
    return nullptr;
  }
  void decodeSpeechPCM(const std::string&, const PCMSink&) override {}
  void decodeSpeechRange(const MediaTrack&, const TimeRange&, const PCMSink&) override {}

  // Takes effect after the partial bytes are written, so the clean-up has something to remove.
  bool failing = false;
  bool killed = false;  // the process dies in the middle of the export
  std::vector<AudioComposition> exported;
  std::vector<std::string> outputs;
  // Left empty, no listing is made.
  std::string watched;  // a folder whose hidden files each export notes in `seen`
  std::vector<std::vector<std::string>> seen;
};

class ExportRunTest : public ::testing::Test {
 protected:
  TempDir home_;
  // Each test gets a new fake, but within one test its lists keep growing, so loops that read
  // element 0 clear them first.
  FakeMedia fake_;
};

// The encoder writes a file that has no name in the destination's folder
// (so that a kill leaves nothing there), or where the file system cannot
// make one, a file under a hidden name only this tool makes.
TEST_F(ExportRunTest, WritesThroughATemporaryInTheDestinationsFolder) {
  for (bool named : {false, true}) {
    testing::NamedTemporaries naming(named);
    const std::string dir = home_ / (named ? "named" : "unnamed");
    fs::create_directory(dir);
    const std::string destination = dir + "/a.m4a";
    fake_.watched = dir;
    fake_.outputs.clear();
    fake_.seen.clear();
    runExport(fake_, makeExportSession(composeAudio({sourceAt(0, 3)}, 3)), destination);
    ASSERT_EQ(fake_.outputs.size(), 1u);
    const std::string temporary = fake_.outputs[0];
    if (named) {
      // The temporary has to be in the destination's own folder, because a rename replaces a file
      // in one step only within one file system.
      EXPECT_EQ(fs::path(temporary).parent_path().string(), dir);
      const std::string name = fs::path(temporary).filename().string();
      // ".colloquo-" + UUID + ".m4a": a hidden name that only this tool makes
      EXPECT_TRUE(isTemporaryFileName(name)) << name;
      EXPECT_EQ(name.substr(name.size() - 4), ".m4a") << name;
      EXPECT_EQ(fake_.seen.at(0), std::vector<std::string>{name});
      // The commit took the hidden name away, leaving only the destination.
      EXPECT_FALSE(fs::exists(temporary));
    } else {
      // While the encoder was at work the folder listed nothing. The path it was given is not
      // checked against the folder, since an unnamed file is reached through /proc.
      EXPECT_TRUE(fake_.seen.at(0).empty()) << ::testing::PrintToString(fake_.seen.at(0));
    }
    EXPECT_EQ(testing::readFile(destination), "new export");
    EXPECT_EQ(testing::fileMode(destination), 0600);
    EXPECT_TRUE(hiddenFiles(dir).empty());
  }
}

// Where the file system cannot make a file without a name, an export into a
// folder named with --out that is killed outright leaves its hidden
// temporary; its record in the data folder has the next run, whatever its
// command, remove it (and nothing else there).
TEST_F(ExportRunTest, KilledExportWithANamedTemporaryIsClearedByTheNextRun) {
  // The data folder the command line uses under this home; the later run finds the record only if
  // both agree.
  const std::string data = home_ / "Library/Application Support/Colloquo";
  const std::string out = home_ / "out";
  fs::create_directories(out);
  // Hidden and named like a temporary, but not one of this tool's, so it must survive both the
  // export's own sweep and the next run's.
  testing::writeFile(out + "/.draft.tmp-a1b2c3", "the user's");
  const pid_t child = ::fork();
  if (child == 0) {
    testing::NamedTemporaries naming(true);
    // Set in the child's copy of the fixture; the parent's fake_ is unchanged.
    fake_.killed = true;
    // The record has to be on disk before the export starts, as nothing can write it after the
    // kill.
    PendingOutput pending(data, out);
    // Should not return. If it does, the exit with status 0 below is not a death by signal, and
    // the parent's check fails.
    runExport(fake_, makeExportSession(composeAudio({sourceAt(0, 1)}, 1)), out + "/voice.m4a");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The user's draft and the abandoned temporary.
  ASSERT_EQ(hiddenFiles(out).size(), 2u);
  ASSERT_EQ(hiddenFiles(data).size(), 1u);
  EXPECT_EQ(fs::path(hiddenFiles(data)[0]).extension(), ".out");

  fs::create_directories(home_ / "tmp");
  testing::ProcessResult next =
      testing::runCLI({"list"}, home_.path(), {{"TMPDIR", home_ / "tmp"}});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(hiddenFiles(out), std::vector<std::string>{".draft.tmp-a1b2c3"});
  EXPECT_TRUE(hiddenFiles(data).empty()) << ::testing::PrintToString(hiddenFiles(data));
}

TEST_F(ExportRunTest, TimeRangeRestrictsTheComposition) {
  ExportSession session = makeExportSession(composeAudio({sourceAt(0, 100)}, 100));
  // The encoder never sees this range: runExport turns it into a cut composition first, which is
  // why the placement arrives with source start 45 but position 0.
  session.timeRange = TimeRange{45, 45};
  runExport(fake_, session, home_ / "slice.m4a");
  ASSERT_EQ(fake_.exported.size(), 1u);
  const AudioComposition& sent = fake_.exported[0];
  EXPECT_DOUBLE_EQ(sent.durationSeconds, 45);
  ASSERT_EQ(sent.placements.size(), 1u);
  EXPECT_DOUBLE_EQ(sent.placements[0].sourceStart, 45);
  EXPECT_DOUBLE_EQ(sent.placements[0].at, 0);
  EXPECT_DOUBLE_EQ(sent.placements[0].duration, 45);
}

TEST_F(ExportRunTest, ReplacesAnExistingFileAndCreatesPrivateFolders) {
  const std::string existing = home_ / "a.m4a";
  testing::writeFile(existing, "old export");
  runExport(fake_, makeExportSession(composeAudio({sourceAt(0, 1)}, 1)), existing);
  EXPECT_EQ(testing::readFile(existing), "new export");
  EXPECT_EQ(testing::fileMode(existing), 0600);

  const std::string nested = home_ / "x/y/z/b.m4a";
  runExport(fake_, makeExportSession(composeAudio({sourceAt(0, 1)}, 1)), nested);
  EXPECT_EQ(testing::readFile(nested), "new export");
  // Every level that had to be created is private, not just the innermost one.
  for (const char* dir : {"x", "x/y", "x/y/z"}) {
    EXPECT_EQ(testing::fileMode(home_ / dir), 0700) << dir;
  }
}

TEST_F(ExportRunTest, FinishedFileIsPrivateWhateverTheUmask) {
  // A umask of 0 takes no permission bits away, so the 0600 checked below has to be set
  // explicitly, as runExport does with fchmod. The mask belongs to the whole process and is put
  // back right after the export.
  mode_t old = ::umask(0);
  runExport(fake_, makeExportSession(composeAudio({sourceAt(0, 1)}, 1)), home_ / "open.m4a");
  ::umask(old);
  EXPECT_EQ(testing::fileMode(home_ / "open.m4a"), 0600);
}

// A failing encoder's error names the file being made: the destination, or
// the hidden temporary where it has a name of its own.
TEST_F(ExportRunTest, FailureLeavesTheOldFileAndNoTemporary) {
  const std::string destination = home_ / "keep.m4a";
  testing::writeFile(destination, "old export");
  fake_.failing = true;
  for (bool named : {false, true}) {
    testing::NamedTemporaries naming(named);
    fake_.outputs.clear();
    try {
      runExport(fake_, makeExportSession(composeAudio({sourceAt(0, 1)}, 1)), destination);
      // Unlike FAIL, this does not leave the test, so the pass with named temporaries still runs.
      ADD_FAILURE() << "no error";
    } catch (const PlatformError& e) {
      EXPECT_EQ(std::string(e.what()),
                (named ? fake_.outputs.at(0) : destination) + ": Input/output error");
    }
    // The commit comes only after the encoder has returned, so the partial bytes never reach the
    // destination.
    EXPECT_EQ(testing::readFile(destination), "old export");
    EXPECT_TRUE(hiddenFiles(home_.path()).empty());
  }
}

TEST_F(ExportRunTest, FailedRenameLeavesNoTemporary) {
  // A non-empty folder where the file should go: the export succeeds, the
  // final rename cannot.
  const std::string destination = home_ / "taken.m4a";
  fs::create_directory(destination);
  testing::writeFile(destination + "/inside", "x");
  try {
    runExport(fake_, makeExportSession(composeAudio({sourceAt(0, 1)}, 1)), destination);
    FAIL() << "no error";
  } catch (const PlatformError& e) {
    // A file cannot be renamed over a directory. The error names the destination, not the
    // temporary the user never asked for.
    EXPECT_EQ(std::string(e.what()), destination + ": Is a directory");
  }
  EXPECT_TRUE(hiddenFiles(home_.path()).empty());
  EXPECT_EQ(testing::readFile(destination + "/inside"), "x");
}

TEST_F(ExportRunTest, RefusesProtectedDestinationsBeforeWriting) {
  struct Case {
    std::string destination;
    std::string message;
  } cases[] = {
      {"/usr/share/a.m4a", "Refusing to write into protected system path: /usr/share/a.m4a"},
      {"/System/Library/b.m4a",
       "Refusing to write into protected system path: /System/Library/b.m4a"},
  };
  for (const Case& c : cases) {
    try {
      runExport(fake_, makeExportSession(composeAudio({sourceAt(0, 1)}, 1)), c.destination);
      ADD_FAILURE() << c.destination << ": no error";
    } catch (const CLIError& e) {
      // A CLIError, not a PlatformError: the refusal is made from the path before the file system
      // is touched.
      EXPECT_EQ(e.message(), c.message) << c.destination;
    }
  }
  EXPECT_TRUE(fake_.outputs.empty());
}

TEST_F(ExportRunTest, ParentThatIsAFileFailsWithTheFileSystemsError) {
  testing::writeFile(home_ / "file", "x");
  try {
    runExport(fake_, makeExportSession(composeAudio({sourceAt(0, 1)}, 1)), home_ / "file/a.m4a");
    FAIL() << "no error";
  } catch (const PlatformError& e) {
    // The error names the parent, not a.m4a, because creating the folder fails before a temporary
    // is made or the encoder is called.
    EXPECT_EQ(std::string(e.what()), (home_ / "file") + ": Not a directory");
  }
  EXPECT_TRUE(fake_.outputs.empty());
}

// The real encoder end to end: a forced failure (an unreadable source) and a
// read-only folder leave nothing behind.
class ExportRunMediaTest : public ::testing::Test {
 protected:
  TempDir home_;
  std::unique_ptr<MediaFramework> media_ = newFFmpegMediaFramework();
};

TEST_F(ExportRunMediaTest, ExportsASliceOfARealFile) {
  MediaFacts facts = loadMedia(*media_, testing::sineM4A(3.0));
  AudioSource source{facts.audioTracks.at(0), "system"};
  ExportSession session = makeExportSession(composeAudio({source}, facts.durationSeconds));
  // From 1.0 to 2.5 s lies inside the 3 s source, so nothing is cut and the output should last the
  // full 1.5 s.
  session.timeRange = TimeRange{1.0, 1.5};
  const std::string slice = home_ / "work/slice.m4a";
  runExport(*media_, session, slice);
  MediaFacts out = loadMedia(*media_, slice);
  EXPECT_EQ(out.audioTracks.size(), 1u);
  EXPECT_NEAR(out.durationSeconds, 1.5, 0.001);
  EXPECT_EQ(testing::fileMode(slice), 0600);
  EXPECT_EQ(testing::fileMode(home_ / "work"), 0700);
}

TEST_F(ExportRunMediaTest, UnreadableSourceLeavesNoTemporary) {
  const std::string copy = home_ / "src.m4a";
  // The test deletes its source later, so it works on a copy of the sample.
  fs::copy_file(testing::sineM4A(1.0), copy);
  MediaFacts facts = loadMedia(*media_, copy);
  AudioSource source{facts.audioTracks.at(0), "system"};
  AudioComposition composition = composeAudio({source}, facts.durationSeconds);
  const std::string destination = home_ / "out/a.m4a";
  fs::create_directory(home_ / "out");
  testing::writeFile(destination, "old export");
  // Removed only now: the tracks had to be read first, and the composition keeps just the path and
  // times, so the loss surfaces inside the encoder.
  fs::remove(copy);
  try {
    runExport(*media_, makeExportSession(composition), destination);
    FAIL() << "no error";
  } catch (const PlatformError& e) {
    // This message starts with the source's path, not the temporary's, so runExport passes it on
    // unchanged instead of naming the destination.
    EXPECT_EQ(std::string(e.what()), copy + ": No such file or directory");
  }
  EXPECT_EQ(testing::readFile(destination), "old export");
  EXPECT_TRUE(hiddenFiles(home_ / "out").empty());
}

// Runs `action` as the unprivileged user nobody in a child process and
// returns the message of the PlatformError it threw ("" when none).
std::string platformErrorAsNobody(const std::function<void()>& action) {
  // An exception cannot cross from one process to another, so the child sends the message through
  // this pipe. A child is needed because root given up with setuid cannot be taken back, and the
  // remaining tests must keep it.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Stands if any of the three calls below fails; the action is then not run at all.
    std::string message = "could not become nobody";
    // The user id goes last: once it is dropped, the process may no longer change its groups.
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      try {
        action();
        message = "";
      } catch (const PlatformError& e) {
        message = e.what();
      } catch (const std::exception& e) {
        // The added prefix keeps another kind of exception from passing the caller's check that
        // the message starts with the folder.
        message = std::string("not a PlatformError: ") + e.what();
      }
    }
    // An empty message writes 0 bytes, which is not an error. A failed write exits with 2, which
    // the parent reports.
    if (::write(pipe_fds[1], message.data(), message.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buffer[512];
  // The read ends with 0 only once every write end is closed, hence the parent's close above.
  // Reading before waitpid keeps a child with a long message from blocking on a full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return message;
}

TEST_F(ExportRunMediaTest, ReadOnlyFolderFailsWithoutLeftovers) {
  // Root writes into read-only folders, so as root the export runs as
  // nobody; the source and the folder are where nobody can reach them.
  std::string base = "/tmp/colloquo-readonly-XXXXXX";
  // mkdtemp replaces the six X characters inside `base` itself, so the string holds the real
  // folder name from here on.
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  // mkdtemp makes the folder for its owner only. Execute permission lets nobody pass through to
  // the paths inside without being able to list them.
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string source_path = base + "/src.m4a";
  fs::copy_file(testing::sineM4A(1.0), source_path);
  fs::permissions(source_path, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
  // Read before the switch of user, so only the export itself runs as nobody.
  MediaFacts facts = loadMedia(*media_, source_path);
  AudioSource source{facts.audioTracks.at(0), "system"};
  const std::string dir = base + "/locked";
  fs::create_directory(dir);
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir, read_only);
  const auto attempt = [&] {
    runExport(*media_, makeExportSession(composeAudio({source}, 1.0)), dir + "/a.m4a");
  };
  // Stays empty when nothing is thrown, and an empty string does not start with the folder's path,
  // so an export that wrongly succeeds fails the check below.
  std::string error;
  if (::geteuid() == 0) {
    error = platformErrorAsNobody(attempt);
  } else {
    try {
      attempt();
    } catch (const PlatformError& e) {
      error = e.what();
    }
  }
  // The failure is the folder's, not the source's.
  EXPECT_EQ(error.rfind(dir, 0), 0u) << error;
  // With write permission back, remove_all can also delete a leftover, should the emptiness check
  // find one.
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(base);
}

}  // namespace
}  // namespace colloquo
