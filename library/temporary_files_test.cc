#include "library/temporary_files.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "library/interruption.h"
#include "library/subprocess.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::fileMode;
using testing::readFile;
using testing::writeFile;

constexpr const char kUUID[] = "0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B";

bool processExists(pid_t pid) { return testing::processRunning(pid); }

// A pid written by a shell the test started; waits until it is there.
pid_t awaitPid(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    if (int pid = testing::readPid(path)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return 0;
}

TEST(LibraryTemporaryFiles, FileIsPrivateRemovedOrCommitted) {
  TempDir dir;
  std::string kept;
  {
    TemporaryFile removed(dir / ".removed.tmp-XXXXXX");
    EXPECT_NE(removed.path(), dir / ".removed.tmp-XXXXXX");
    EXPECT_EQ(fileMode(removed.path()), 0600);
    kept = removed.path();
  }
  EXPECT_FALSE(fs::exists(kept));

  {
    TemporaryFile made(dir / "made");
    ASSERT_EQ(::write(made.fd(), "bytes", 5), 5);
    made.commitTo(dir / "final");
  }
  EXPECT_EQ(readFile(dir / "final"), "bytes");
  EXPECT_EQ(fs::directory_iterator(dir.path())->path().filename(), "final");

  // An existing name is never taken over, and a failed commit keeps nothing.
  EXPECT_THROW(TemporaryFile(dir / "final"), PlatformError);
  {
    TemporaryFile orphan(dir / "orphan");
    EXPECT_THROW(orphan.commitTo(dir / "missing/final"), PlatformError);
  }
  EXPECT_FALSE(fs::exists(dir / "orphan"));
}

// The swap lets a writer look at what it replaced and undo the swap when
// that was not what it expected; nothing but the destination remains.
TEST(LibraryTemporaryFiles, ExchangeKeepsOrSwapsBack) {
  TempDir dir;
  struct Case {
    bool keep;
    bool throws;
    const char* result;
  } cases[] = {{true, false, "new"}, {false, false, "theirs"}, {true, true, "theirs"}};
  for (const Case& c : cases) {
    writeFile(dir / "index", "theirs");
    {
      TemporaryFile made(dir / ".index.tmp-XXXXXX");
      ASSERT_EQ(::write(made.fd(), "new", 3), 3);
      std::string seen;
      bool kept = made.exchangeWith(dir / "index", [&](const std::string& replaced) {
        seen = readFile(replaced);
        if (c.throws) throw PlatformError(replaced, "unreadable");
        return c.keep;
      });
      EXPECT_EQ(kept, c.keep && !c.throws);
      EXPECT_EQ(seen, "theirs");
    }
    EXPECT_EQ(readFile(dir / "index"), c.result);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }

  // A new file never replaces one that appeared meanwhile.
  writeFile(dir / "appeared", "theirs");
  TemporaryFile late(dir / ".appeared.tmp-XXXXXX");
  EXPECT_FALSE(late.commitToNew(dir / "appeared"));
  EXPECT_EQ(readFile(dir / "appeared"), "theirs");
  EXPECT_TRUE(late.commitToNew(dir / "fresh"));
}

TEST(LibraryTemporaryFiles, FolderIsRemovedWithItsContents) {
  TempDir dir;
  {
    TemporaryFolder work(dir / "work");
    EXPECT_EQ(fileMode(work.path()), 0700);
    fs::create_directories(work.path() + "/a/b");
    writeFile(work.path() + "/a/b/c", "x");
  }
  EXPECT_FALSE(fs::exists(dir / "work"));
  EXPECT_THROW(TemporaryFolder(dir / "missing/work"), PlatformError);
}

TEST(LibraryTemporaryFiles, SweepRemovesOnlyAbandonedTemporariesOfTheTool) {
  TempDir dir;
  const std::string abandoned_export = std::string(".") + kUUID + ".m4a";
  const std::string abandoned_write = ".recordings.json.tmp-a1B2c3";
  const std::string abandoned_work = std::string("colloquo-") + kUUID;
  writeFile(dir / abandoned_export, "partial");
  writeFile(dir / abandoned_write, "partial");
  fs::create_directories(dir / (abandoned_work + "/inner"));
  writeFile(dir / (abandoned_work + "/inner/speech.m4a"), "conversation");
  // Never touched: other names, links, and temporaries whose owner lives.
  const std::string others[] = {"recordings.json", ".hidden", "colloquo-notes",
                                ".0F8E3C6A.m4a", ".x.tmp-abc"};
  for (const std::string& name : others) writeFile(dir / name, "keep");
  fs::create_directories(dir / "elsewhere");
  writeFile(dir / "elsewhere/target", "keep");
  fs::create_symlink(dir / "elsewhere", dir / "colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5C");
  TemporaryFile live(dir / ".live.tmp-XXXXXX");
  TemporaryFolder live_work(dir / "colloquo-1F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B");

  auto any = [](const std::string& name) {
    return isExportTemporaryName(name) || isSafeWriteTemporaryName(name) ||
           isWorkFolderName(name);
  };
  removeAbandonedTemporaries(dir.path(), any);
  removeAbandonedTemporaries(dir / "no-such-folder", any);

  EXPECT_FALSE(fs::exists(dir / abandoned_export));
  EXPECT_FALSE(fs::exists(dir / abandoned_write));
  EXPECT_FALSE(fs::exists(dir / abandoned_work));
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / "elsewhere/target"));
  EXPECT_TRUE(fs::is_symlink(dir / "colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5C"));
  EXPECT_TRUE(fs::exists(live.path()));
  EXPECT_TRUE(fs::exists(live_work.path()));
}

TEST(LibraryTemporaryFiles, NamesOfTheToolsTemporaries) {
  struct Case {
    const char* name;
    bool export_temporary, safe_write, work_folder;
  } cases[] = {
      {".0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B.m4a", true, false, false},
      {".0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B.m4a.bak", false, false, false},
      {"0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B.m4a", false, false, false},
      {".meeting.md.tmp-Ab3dE9", false, true, false},
      {".meeting.md.tmp-Ab3d", false, false, false},
      {"meeting.md.tmp-Ab3dE9", false, false, false},
      {"colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B", false, false, true},
      {"colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5", false, false, false},
      {"colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5BX", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isExportTemporaryName(c.name), c.export_temporary) << c.name;
    EXPECT_EQ(isSafeWriteTemporaryName(c.name), c.safe_write) << c.name;
    EXPECT_EQ(isWorkFolderName(c.name), c.work_folder) << c.name;
  }
}

// A stand-in engine: ignores SIGTERM and leaves a grandchild that does too.
SubprocessSpec stubbornEngine(const TempDir& dir) {
  SubprocessSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "trap '' TERM; sh -c 'trap \"\" TERM; echo $$ > child.pid; "
               "while :; do sleep 0.05; done' & echo $$ > leader.pid; "
               "while :; do sleep 0.05; done"};
  spec.workingDirectory = dir.path();
  return spec;
}

TEST(LibrarySubprocess, TerminateEndsTheWholeGroupAndReaps) {
  TempDir dir;
  Subprocess engine(stubbornEngine(dir));
  pid_t leader = awaitPid(dir / "leader.pid");
  pid_t child = awaitPid(dir / "child.pid");
  ASSERT_GT(leader, 0);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(engine.poll());
  EXPECT_EQ(engine.terminate(0.2, 0.02), 128 + SIGKILL);
  EXPECT_FALSE(processExists(leader));  // reaped, not a zombie
  for (int i = 0; i < 100 && processExists(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(processExists(child));
}

TEST(LibrarySubprocess, ExitStatusAndLeftoversEndedWhenTheLeaderEnds) {
  TempDir dir;
  SubprocessSpec spec;
  spec.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > child.pid; exit 3"};
  spec.workingDirectory = dir.path();
  Subprocess engine(spec);
  std::optional<int> status;
  for (int i = 0; i < 500 && !status; ++i) {
    status = engine.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 3);
  pid_t child = awaitPid(dir / "child.pid");
  for (int i = 0; i < 100 && processExists(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(processExists(child));

  SubprocessSpec missing;
  missing.argv = {dir / "no-such-engine"};
  EXPECT_THROW(Subprocess{missing}, PlatformError);
}

TEST(LibraryInterruption, CleanUpRemovesTemporariesAndEndsEngines) {
  TempDir dir;
  TemporaryFile file(dir / ".partial.tmp-XXXXXX");
  TemporaryFolder folder(dir / "work");
  writeFile(folder.path() + "/copy-of-conversation.wav", "x");
  Subprocess engine(stubbornEngine(dir));
  pid_t leader = awaitPid(dir / "leader.pid");
  pid_t child = awaitPid(dir / "child.pid");
  ASSERT_GT(child, 0);

  cleanUpRegisteredForTesting();
  EXPECT_FALSE(fs::exists(file.path()));
  EXPECT_FALSE(fs::exists(folder.path()));
  EXPECT_FALSE(processExists(leader));
  for (int i = 0; i < 100 && processExists(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(processExists(child));
}

}  // namespace
}  // namespace colloquo
