#include "library/temporary_files.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "library/interruption.h"
#include "library/leftover_sweep.h"
#include "library/locations.h"
#include "library/pending_outputs.h"
#include "library/safe_writes.h"
#include "library/temporary_names.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::fileMode;
using testing::readFile;
using testing::writeFile;

// A file opened for reading, closed with the test.
struct OpenFile {
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// An environment variable set for the test's lifetime.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Entries of `folder`, by name.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Where the file system allows, a temporary has no name at all until it is
// put in place (a kill leaves nothing); elsewhere it has a hidden name of the
// tool's own. Either way it is private, locked while it lives, removed or
// committed whole.
TEST(LibraryTemporaryFiles, FileIsPrivateRemovedOrCommitted) {
  for (bool named : {false, true}) {
    const std::string label = named ? "named" : "unnamed";
    testing::NamedTemporaries naming(named);
    TempDir dir;
    {
      TemporaryFile removed(dir.path(), TemporaryUse::kSafeWrite);
      EXPECT_EQ(removed.named(), named) << label;
      if (named) {
        EXPECT_EQ(fs::path(removed.path()).parent_path(), dir.path());
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{removed.name()}) << label;
      } else {
        EXPECT_TRUE(namesIn(dir.path()).empty()) << label;
      }
      EXPECT_TRUE(isTemporaryFileName(removed.name())) << removed.name();
      EXPECT_EQ(fileMode(removed.path()), 0600) << label;
      // Locked from the start: no other open of it can take the lock while
      // it lives.
      OpenFile other(removed.path());
      EXPECT_NE(::flock(other.fd, LOCK_EX | LOCK_NB), 0) << label;
      // Written through its path, as the encoder writes an export.
      testing::writeFile(removed.path(), "through the path");
      char bytes[16] = {};
      EXPECT_EQ(::pread(removed.fd(), bytes, sizeof bytes, 0), 16) << label;
    }
    EXPECT_TRUE(namesIn(dir.path()).empty()) << label;

    {
      TemporaryFile made(dir.path(), TemporaryUse::kExport);
      EXPECT_EQ(fs::path(made.name()).extension(), ".m4a");
      made.writeDurably("bytes", dir / "final");
      made.commitTo(dir / "final");
    }
    {
      TemporaryFile replacing(dir.path(), TemporaryUse::kExport);
      replacing.writeDurably("new bytes", dir / "final");
      replacing.commitTo(dir / "final");
    }
    EXPECT_EQ(readFile(dir / "final"), "new bytes") << label;
    EXPECT_EQ(fileMode(dir / "final"), 0600) << label;
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"final"}) << label;

    // A folder that is not there is named in the failure; a failed commit
    // keeps nothing.
    try {
      TemporaryFile nowhere(dir / "missing", TemporaryUse::kSafeWrite);
      ADD_FAILURE() << "made a file in a missing folder";
    } catch (const PlatformError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(dir / "missing/.colloquo-", 0), 0u) << e.what();
    }
    {
      TemporaryFile orphan(dir.path(), TemporaryUse::kSafeWrite);
      EXPECT_THROW(orphan.commitTo(dir / "missing/final"), PlatformError);
    }
    fs::create_directories(dir / "taken/inside");
    {
      TemporaryFile blocked(dir.path(), TemporaryUse::kSafeWrite);
      EXPECT_THROW(blocked.commitTo(dir / "taken"), PlatformError);
    }
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"final", "taken"})) << label;
  }
}

// The swap lets a writer look at what it replaced and undo the swap when
// that was not what it expected; nothing but the destination remains. While
// it looks, the replaced file - the recorder's, unlocked - is out of every
// sweep's reach.
TEST(LibraryTemporaryFiles, ExchangeKeepsOrSwapsBack) {
  for (bool named : {false, true}) {
    testing::NamedTemporaries naming(named);
    TempDir dir;
    struct Case {
      bool keep;
      bool throws;
      const char* result;
    } cases[] = {{true, false, "new"}, {false, false, "theirs"}, {true, true, "theirs"}};
    for (const Case& c : cases) {
      writeFile(dir / "index", "theirs");
      {
        TemporaryFile made(dir.path(), TemporaryUse::kSafeWrite);
        ASSERT_EQ(::write(made.fd(), "new", 3), 3);
        std::string seen;
        bool kept = made.exchangeWith(dir / "index", [&](const std::string& replaced, const struct stat&) {
          removeAbandonedTemporaries(dir.path(), SweptEntries::kFilesAndWorkFolders);
          seen = readFile(replaced);
          if (c.throws) throw PlatformError(replaced, "unreadable");
          return c.keep;
        });
        EXPECT_EQ(kept, c.keep && !c.throws) << named;
        EXPECT_EQ(seen, "theirs") << named;
      }
      EXPECT_EQ(readFile(dir / "index"), c.result);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }

    // A new file never replaces one that appeared meanwhile.
    writeFile(dir / "appeared", "theirs");
    TemporaryFile late(dir.path(), TemporaryUse::kSafeWrite);
    EXPECT_FALSE(late.commitToNew(dir / "appeared"));
    EXPECT_EQ(readFile(dir / "appeared"), "theirs");
    EXPECT_TRUE(late.commitToNew(dir / "fresh"));
  }
}

// A swap is made only while the destination is still the file the caller
// expects; and a file another writer puts in place between the swaps comes
// back under the parked name, handed over open, and is never removed.
TEST(LibraryTemporaryFiles, ExchangeAccountsForEveryFileItMoves) {
  for (bool named : {false, true}) {
    testing::NamedTemporaries naming(named);
    TempDir dir;
    const std::string index = dir / "index";
    const auto replaceWhole = [&](const std::string& bytes) {
      writeFile(dir / "saving", bytes);
      fs::rename(dir / "saving", index);
    };
    const auto openedBytes = [](const FileDescriptor& fd) {
      return fd.get() < 0 ? "(not open)" : readFile("/proc/self/fd/" + std::to_string(fd.get()));
    };
    writeFile(index, "theirs");
    struct stat expected;
    ASSERT_EQ(::lstat(index.c_str(), &expected), 0);
    replaceWhole("newer");
    {
      TemporaryFile made(dir.path(), TemporaryUse::kSafeWrite);
      made.writeDurably("new", index);
      TemporaryFile::Exchange seen;
      bool asked = false;
      EXPECT_FALSE(made.exchangeWith(
          index, [&](const std::string&, const struct stat&) { return asked = true; }, &seen,
          &expected));
      EXPECT_FALSE(seen.swapped) << named;
      EXPECT_FALSE(asked) << named;
    }
    EXPECT_EQ(readFile(index), "newer");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"index"});

    ASSERT_EQ(::lstat(index.c_str(), &expected), 0);
    std::string parked;
    {
      TemporaryFile made(dir.path(), TemporaryUse::kSafeWrite);
      made.writeDurably("new", index);
      TemporaryFile::Exchange seen;
      EXPECT_FALSE(made.exchangeWith(
          index,
          [&](const std::string& path, const struct stat&) {
            parked = path;
            EXPECT_EQ(readFile(index), "new");
            replaceWhole("latest");
            return false;
          },
          &seen, &expected));
      EXPECT_TRUE(seen.swapped) << named;
      EXPECT_EQ(openedBytes(seen.replaced), "newer") << named;
      EXPECT_EQ(openedBytes(seen.returned), "latest") << named;
    }
    EXPECT_EQ(readFile(index), "newer");
    EXPECT_EQ(readFile(parked), "latest") << "the other writer's file stays";
  }
}

// A file the user named is checked again at the moment it is replaced, and
// only what passed the check is replaced: what appears or changes after the
// check is put back and checked in turn.
TEST(LibraryTemporaryFiles, CheckedCommitReplacesOnlyWhatPassed) {
  struct Case {
    const char* label;
    const char* before;  // at the destination at first (nullptr: nothing)
    const char* after;   // written there just after the first check passed
    bool every_time;     // ... and after every later one, something new each time
    std::string refusal;
    std::string result;
  } cases[] = {
      {"nothing there", nullptr, nullptr, false, "", "new"},
      {"an old product", "old product", nullptr, false, "", "new"},
      {"notes appear after the check", nullptr, "notes", false, "notes are not replaced", "notes"},
      {"the product is changed into notes", "old product", "notes", false,
       "notes are not replaced", "notes"},
      {"another product appears", nullptr, "other product", false, "", "new"},
      {"changes at every look", "old product", "product 1", true, "keeps changing",
       "product 3"},
  };
  for (bool named : {false, true}) {
    testing::NamedTemporaries naming(named);
    for (const Case& c : cases) {
      const std::string label = std::string(c.label) + (named ? " (named)" : "");
      TempDir dir;
      const std::string destination = dir / "talk.vtt";
      if (c.before != nullptr) writeFile(destination, c.before);
      int checks = 0;
      const auto check = [&] {
        if (fs::exists(destination) && readFile(destination) == "notes")
          throw CLIError("notes are not replaced");
        ++checks;
        if (c.after != nullptr && (checks == 1 || c.every_time)) {
          writeFile(destination, c.every_time ? "product " + std::to_string(checks) : c.after);
        }
      };
      std::string error;
      {
        TemporaryFile made(dir.path(), TemporaryUse::kSafeWrite);
        made.writeDurably("new", destination);
        try {
          made.commitChecked(destination, check);
        } catch (const CLIError& e) {
          error = e.message();
        }
      }
      if (c.refusal == "keeps changing") {
        EXPECT_EQ(error, "Refusing to replace " + destination +
                             ": it keeps changing. Choose another --out path.")
            << label;
      } else {
        EXPECT_EQ(error, c.refusal) << label;
      }
      EXPECT_EQ(readFile(destination), c.result) << label;
      EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"talk.vtt"}) << label;
    }
  }
}

TEST(LibraryTemporaryFiles, FolderIsRemovedWithItsContents) {
  TempDir dir;
  {
    TemporaryFolder work(dir / "work");
    EXPECT_EQ(fileMode(work.path()), 0700);
    EXPECT_TRUE(fs::is_regular_file(work.path() + "/" + kWorkFolderMarker));
    fs::create_directories(work.path() + "/a/b");
    writeFile(work.path() + "/a/b/c", "x");
  }
  EXPECT_FALSE(fs::exists(dir / "work"));
  EXPECT_THROW(TemporaryFolder(dir / "missing/work"), PlatformError);
}

// Another program renames what a run made and puts something of the user's
// under the same name (a same-user stand-in for another user in a shared
// folder): the owner's removal, at its end or on an interruption, takes what
// it made and leaves the user's file or folder.
TEST(LibraryTemporaryFiles, OwnersRemoveOnlyWhatTheyMadeWhenTheNameIsSwapped) {
  for (bool interrupted : {false, true}) {
    const std::string label = interrupted ? "interrupted" : "at the end";
    TempDir dir;
    auto work = std::make_unique<TemporaryFolder>(dir / "colloquo-work-folder");
    fs::create_directories(work->path() + "/side");
    writeFile(work->path() + "/side/speech.wav", "conversation");
    fs::rename(work->path(), dir / "moved");
    fs::create_directories(dir / "colloquo-work-folder/inner");
    writeFile(dir / "colloquo-work-folder/data.csv", "the user's");
    writeFile(dir / "colloquo-work-folder/inner/notes.txt", "the user's");

    auto file = std::make_unique<TemporaryFile>(dir.path(), TemporaryUse::kSafeWrite,
                                                TemporaryFile::Naming::kNamed);
    const std::string name = file->path();
    ASSERT_EQ(::write(file->fd(), "partial", 7), 7);
    fs::rename(name, dir / "moved-file");
    writeFile(name, "the user's");

    if (interrupted) cleanUpRegisteredForTesting();
    work.reset();
    file.reset();
    EXPECT_EQ(readFile(dir / "colloquo-work-folder/data.csv"), "the user's") << label;
    EXPECT_EQ(readFile(dir / "colloquo-work-folder/inner/notes.txt"), "the user's") << label;
    EXPECT_EQ(readFile(name), "the user's") << label;
    // What the run made in its folder went with it, wherever the folder went.
    EXPECT_TRUE(fs::is_empty(dir / "moved")) << label;
  }
}

// A work folder is refused where other users may rename what is in its
// parent, with one line that says how to fix it; a private or sticky parent
// serves.
TEST(LibraryTemporaryFiles, WorkFolderIsRefusedWhereOthersMayRenameEntries) {
  TempDir base;
  struct Case {
    const char* name;
    mode_t mode;
    bool others_own;  // owned by nobody (root only)
    const char* refusal;
  } cases[] = {
      {"private", 0700, false, nullptr},
      {"sticky", 01777, false, nullptr},
      {"team", 0777, false,
       ": other users can write there and it lacks the sticky bit, so they could swap this "
       "run's files. Set TMPDIR to a folder of your own, or have its owner run chmod +t "},
      {"group", 0770, false,
       ": other users can write there and it lacks the sticky bit, so they could swap this "
       "run's files. Set TMPDIR to a folder of your own, or have its owner run chmod +t "},
      {"theirs", 0755, true,
       ": it belongs to another user, who could swap this run's files. Set TMPDIR to a folder "
       "of your own."},
  };
  for (const Case& c : cases) {
    if (c.others_own && ::geteuid() != 0) continue;
    const std::string folder = base / c.name;
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.others_own) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    try {
      TemporaryFolder work = newWorkFolder(folder);
      EXPECT_EQ(c.refusal, nullptr) << c.name << ": made " << work.path();
    } catch (const CLIError& e) {
      ASSERT_NE(c.refusal, nullptr) << c.name << ": " << e.what();
      std::string expected = "Refusing to work in " + folder + c.refusal;
      if (!c.others_own) expected += folder + ".";
      EXPECT_EQ(e.message(), expected) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(folder)) << c.name;
  }
}

// The folder a test plays $TMPDIR or a cache folder in, shared or not.
struct SweptFolder {
  const char* place;  // relative to the home folder
  SweptEntries entries;
};

// What lies in a swept folder before the sweep.
enum class Kind {
  kFile,              // a plain file
  kFolderWithFiles,   // a folder with a file in it, no marker
  kStaleWorkFolder,   // a marked work folder whose owner died
  kSymlink,           // a symbolic link to a file of the user's
  kLockedFile,        // a file whose lock a living owner holds
  kLockedWorkFolder,  // a marked work folder whose owner lives
  kAgedFile,          // a file last changed two hours ago
  kOthersFile,        // a file owned by another user (root only)
};

// Runs `action` as the user nobody in a child process; whether it succeeded.
bool asNobody(const std::function<bool()>& action) {
  const pid_t child = ::fork();
  if (child == 0) {
    bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
              action();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Everything in each of the tool's swept places that only looks like the
// tool's (the user's files and folders, another program's in-flight
// temporary, a birth name in its creation window, a work folder stopped
// before its lock) stays with its contents; the tool's own abandoned
// temporaries go.
TEST(LibraryTemporaryFiles, SweepRemovesOnlyAbandonedTemporariesOfTheTool) {
  TempDir home;
  const std::string tmp = home / "tmp";
  const std::string preferences = home / "Library/Preferences/com.colloquo.recorder.plist";
  const std::string kOther = "1F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B";
  struct Case {
    const char* place;
    std::string name;
    Kind kind;
    bool removed;
  };
  const std::string data = "Library/Application Support/Colloquo";
  const std::vector<std::string> places = {data, data + "/exports", data + "/transcripts",
                                           data + "/frames/clip", "Library/Preferences", "tmp"};
  std::vector<Case> cases;
  int n = 0;
  auto uuid = [&n] {
    char text[37];
    std::snprintf(text, sizeof text, "0F8E3C6A-1B2D-4E5F-8A9B-%012X", ++n);
    return std::string(text);
  };
  for (const std::string& place : places) {
    const char* p = place.c_str();
    // The user's and other programs' look-alikes.
    cases.push_back({p, ".backup.tmp-2024ab", Kind::kFile, false});
    cases.push_back({p, ".draft.md.tmp-a1b2c3", Kind::kFile, false});
    cases.push_back({p, ".keep.png.tmp-XYZ123", Kind::kFolderWithFiles, false});
    cases.push_back({p, ".recordings.json.tmp-Ab12Cd", Kind::kFile, false});
    cases.push_back({p, "." + uuid() + ".m4a", Kind::kFile, false});
    cases.push_back({p, "colloquo-" + uuid(), Kind::kFolderWithFiles, false});
    cases.push_back({p, ".colloquo-" + uuid() + ".tmp", Kind::kSymlink, false});
    cases.push_back({p, ".colloquo-" + uuid() + ".tmp", Kind::kFolderWithFiles, false});
    cases.push_back({p, ".colloquo-" + uuid() + ".bak", Kind::kFile, false});
    // A temporary in use, and one still under its birth name.
    cases.push_back({p, ".colloquo-" + uuid() + ".m4a", Kind::kLockedFile, false});
    cases.push_back({p, ".colloquo-" + uuid() + ".new", Kind::kFile, false});
    // The tool's own, abandoned.
    cases.push_back({p, ".colloquo-" + uuid() + ".tmp", Kind::kFile, true});
    cases.push_back({p, ".colloquo-" + uuid() + ".m4a", Kind::kFile, true});
    cases.push_back({p, ".colloquo-" + uuid() + ".new", Kind::kAgedFile, true});
    if (::geteuid() == 0) cases.push_back({p, ".colloquo-" + uuid() + ".tmp", Kind::kOthersFile, false});
  }
  // Work folders live in $TMPDIR only.
  cases.push_back({"tmp", "colloquo-" + uuid(), Kind::kStaleWorkFolder, true});
  cases.push_back({"tmp", "colloquo-" + kOther, Kind::kLockedWorkFolder, false});
  cases.push_back({data.c_str(), "colloquo-" + uuid(), Kind::kStaleWorkFolder, false});

  writeFile(home / "mine", "the user's");
  std::vector<std::unique_ptr<OpenFile>> held;
  std::unique_ptr<TemporaryFolder> live_work;
  for (const Case& c : cases) {
    const std::string path = home / (std::string(c.place) + "/" + c.name);
    fs::create_directories(fs::path(path).parent_path());
    switch (c.kind) {
      case Kind::kFile:
      case Kind::kAgedFile:
      case Kind::kLockedFile:
      case Kind::kOthersFile:
        writeFile(path, "keep");
        break;
      case Kind::kFolderWithFiles:
        fs::create_directories(path);
        writeFile(path + "/notes.txt", "the user's");
        break;
      case Kind::kStaleWorkFolder:
        fs::create_directories(path + "/inner");
        writeFile(path + "/" + kWorkFolderMarker, "");
        writeFile(path + "/inner/speech-system.m4a", "conversation");
        break;
      case Kind::kSymlink:
        fs::create_symlink(home / "mine", path);
        break;
      case Kind::kLockedWorkFolder:
        live_work = std::make_unique<TemporaryFolder>(path);
        break;
    }
    if (c.kind == Kind::kLockedFile) {
      held.push_back(std::make_unique<OpenFile>(path));
      ASSERT_EQ(::flock(held.back()->fd, LOCK_EX), 0);
    }
    if (c.kind == Kind::kAgedFile) {
      fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    if (c.kind == Kind::kOthersFile) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
  }

  Locations locations = makeLocations(home.path());
  ScopedVariable tmpdir("TMPDIR", tmp);
  removeLeftoversOfKilledRuns(locations, preferences);

  for (const Case& c : cases) {
    const std::string path = home / (std::string(c.place) + "/" + c.name);
    EXPECT_EQ(!fs::exists(fs::symlink_status(path)), c.removed) << c.place << "/" << c.name;
    if (!c.removed && c.kind == Kind::kFolderWithFiles) {
      EXPECT_EQ(readFile(path + "/notes.txt"), "the user's") << path;
    }
  }
  EXPECT_EQ(readFile(home / "mine"), "the user's");
}

// A $TMPDIR where others may rename entries proves nothing by a name: another
// user renamed the victim's own folder to a work folder's name, and even the
// tool's own abandoned work folder stays. With the sticky bit, the tool's
// own go and another user's stay. (As root the other user is nobody; as
// anyone else the folder's mode alone is what the sweep must heed.)
TEST(LibraryTemporaryFiles, SharedTemporaryDirectory) {
  const bool root = ::geteuid() == 0;
  TempDir base;
  const std::string kTheirs = "colloquo-2F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B";
  const std::string kAbandoned = "colloquo-3F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B";
  const std::string kNobodys = "colloquo-4F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B";
  fs::permissions(base.path(), fs::perms::all);  // nobody may reach the shared folders
  struct Case {
    const char* name;
    fs::perms mode;
    bool sticky;
  } cases[] = {{"team", fs::perms::all, false},
               {"group", fs::perms::owner_all | fs::perms::group_all, false},
               {"sticky", fs::perms::all | fs::perms::sticky_bit, true}};
  for (const Case& c : cases) {
    const std::string shared = base / c.name;
    fs::create_directory(shared);
    fs::permissions(shared, c.mode);
    if (root && c.mode == (fs::perms::owner_all | fs::perms::group_all)) {
      ASSERT_EQ(::chown(shared.c_str(), 0, 65534), 0);
    }
    // The victim's own folder, with a marker as a real work folder has, then
    // renamed by the other user where the folder lets them.
    fs::create_directory(shared + "/results");
    writeFile(shared + "/results/" + kWorkFolderMarker, "");
    writeFile(shared + "/results/notes.txt", "the victim's");
    auto rename_results = [&] {
      return ::rename((shared + "/results").c_str(), (shared + "/" + kTheirs).c_str()) == 0;
    };
    const bool renamed = root ? asNobody(rename_results) : rename_results();
    if (root) {
      EXPECT_EQ(renamed, !c.sticky) << c.name;
    }
    fs::create_directory(shared + "/" + kAbandoned);
    writeFile(shared + "/" + kAbandoned + "/" + kWorkFolderMarker, "");
    if (root) {
      ASSERT_TRUE(asNobody([&] {
        return ::mkdir((shared + "/" + kNobodys).c_str(), 0700) == 0 &&
               ::close(::open((shared + "/" + kNobodys + "/" + kWorkFolderMarker).c_str(),
                              O_CREAT | O_WRONLY, 0600)) == 0;
      }));
    }

    removeAbandonedTemporaries(shared, SweptEntries::kFilesAndWorkFolders);

    if (!c.sticky || !renamed) {
      EXPECT_EQ(readFile(shared + (renamed ? "/" + kTheirs : "/results") + "/notes.txt"),
                "the victim's")
          << c.name;
    }
    EXPECT_EQ(!fs::exists(shared + "/" + kAbandoned), c.sticky) << c.name;
    if (root) {
      EXPECT_TRUE(fs::exists(shared + "/" + kNobodys + "/" + kWorkFolderMarker)) << c.name;
    }
  }
}

// Why a mount test did not run: a property of the machine, which the test
// script accepts (scripts/check_skips.py).
constexpr const char kCannotMount[] =
    "cannot mount here: mounting needs CAP_SYS_ADMIN, which this run lacks";

// A mount made for a test and undone with it: `source` bound on `target`, or
// a small tmpfs when `source` is empty.
class TestMount {
 public:
  TestMount(const std::string& source, const std::string& target) : target_(target) {
    const int rc = source.empty()
                       ? ::mount("colloquo-test", target.c_str(), "tmpfs", 0, "size=1m")
                       : ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
    error_ = rc == 0 ? 0 : errno;
  }
  ~TestMount() {
    if (error_ == 0) ::umount2(target_.c_str(), MNT_DETACH);
  }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  int error() const { return error_; }

 private:
  std::string target_;
  int error_ = 0;
};

// Mounts inside or over what the tool made or sweeps - a bind mount of the
// user's folder inside an abandoned work folder, another file system there,
// a folder mounted over a work folder's name or a frames folder - are never
// entered: the sweep and an owner removing its work folder take only what
// lies on the swept folder's own mount, outside every mount point.
TEST(LibraryTemporaryFiles, SweepAndOwnersNeverCrossAMount) {
  TempDir home;
  const std::string tmp = home / "tmp";
  const std::string frames = home / "Library/Application Support/Colloquo/frames";
  const std::string abandoned = tmp + "/colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A51";
  const std::string covered = tmp + "/colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A52";
  const std::string stray = ".colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A53.tmp";
  for (const std::string& folder :
       {abandoned + "/bind", abandoned + "/scratch", covered, frames + "/clip", home / "mine/sub",
        home / "theirs", home / "shots"}) {
    fs::create_directories(folder);
  }
  writeFile(abandoned + "/" + kWorkFolderMarker, "");
  writeFile(abandoned + "/speech.wav", "conversation");
  writeFile(home / "mine/data.csv", "the user's");
  writeFile(home / "mine/sub/notes.txt", "the user's");
  writeFile(home / "theirs/" + kWorkFolderMarker, "");
  writeFile(home / "theirs/data.csv", "the user's");
  writeFile(home / "shots/" + stray, "the user's");

  TestMount bind(home / "mine", abandoned + "/bind");
  if (bind.error() == EPERM) GTEST_SKIP() << kCannotMount;
  ASSERT_EQ(bind.error(), 0) << std::strerror(bind.error());
  TestMount scratch("", abandoned + "/scratch");
  ASSERT_EQ(scratch.error(), 0) << std::strerror(scratch.error());
  writeFile(abandoned + "/scratch/file.txt", "the user's");
  TestMount over(home / "theirs", covered);
  ASSERT_EQ(over.error(), 0) << std::strerror(over.error());
  TestMount shots(home / "shots", frames + "/clip");
  ASSERT_EQ(shots.error(), 0) << std::strerror(shots.error());

  Locations locations = makeLocations(home.path());
  ScopedVariable tmpdir("TMPDIR", tmp);
  removeLeftoversOfKilledRuns(locations, home / "Library/Preferences/x.plist");
  EXPECT_FALSE(fs::exists(abandoned + "/speech.wav"));
  EXPECT_EQ(readFile(home / "mine/data.csv"), "the user's");
  EXPECT_EQ(readFile(home / "mine/sub/notes.txt"), "the user's");
  EXPECT_EQ(readFile(abandoned + "/scratch/file.txt"), "the user's");
  EXPECT_EQ(readFile(home / "theirs/data.csv"), "the user's");
  EXPECT_EQ(readFile(home / "shots/" + stray), "the user's");

  // An interrupted owner's removal of its work folder leaves a mount inside.
  {
    TemporaryFolder work(home / "work");
    fs::create_directory(work.path() + "/bind");
    TestMount inside(home / "mine", work.path() + "/bind");
    ASSERT_EQ(inside.error(), 0) << std::strerror(inside.error());
    writeFile(work.path() + "/speech.wav", "conversation");
    cleanUpRegisteredForTesting();
    EXPECT_FALSE(fs::exists(work.path() + "/speech.wav"));
  }
  EXPECT_EQ(readFile(home / "mine/data.csv"), "the user's");
  EXPECT_EQ(readFile(home / "mine/sub/notes.txt"), "the user's");
}

// The record of an export into another folder keeps that folder out of the
// sweep while the export runs, and goes with it.
TEST(LibraryTemporaryFiles, PendingOutputOfALivingRunIsLeftAlone) {
  TempDir home;
  const std::string data = home / "data";
  const std::string out = home / "out";
  fs::create_directories(out);
  const std::string abandoned = out + "/.colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B.m4a";
  writeFile(abandoned, "partial");
  {
    PendingOutput pending(data, out);
    const std::vector<std::string> records = namesIn(data);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(isPendingOutputName(records[0])) << records[0];
    EXPECT_EQ(readFile(data + "/" + records[0]), out);
    EXPECT_EQ(fileMode(data), 0700);
    removeLeftoversOfPendingOutputs(data);
    EXPECT_EQ(namesIn(data), records);
    EXPECT_TRUE(fs::exists(abandoned));
  }
  EXPECT_TRUE(namesIn(data).empty());
}

// A transcription refuses a protected $TMPDIR with the path of the work
// folder it was about to make.
TEST(LibraryTemporaryFiles, WorkFolderInProtectedPlaceNamesTheFolder) {
  try {
    TemporaryFolder work = newWorkFolder("/usr/local/colloquo-test-tmp");
    ADD_FAILURE() << "made " << work.path();
  } catch (const CLIError& e) {
    const std::string prefix = "Refusing to write into protected system path: /usr/local/colloquo-test-tmp/";
    const std::string message = e.what();
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_TRUE(isWorkFolderName(message.substr(prefix.size()))) << message;
  }
  EXPECT_FALSE(fs::exists("/usr/local/colloquo-test-tmp"));

  // The same from the command, before any work is done.
  TempDir home;
  testing::ProcessResult run = testing::runCLI(
      {"transcript", testing::sineM4A(1.0), "--engine", "apple", "--lang", "en-US"}, home.path(),
      {{"TMPDIR", "/usr/local/colloquo-test-tmp"}});
  const std::string prefix =
      "colloquo-cli: Refusing to write into protected system path: /usr/local/colloquo-test-tmp/";
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
  EXPECT_TRUE(isWorkFolderName(run.err.substr(prefix.size(), run.err.size() - prefix.size() - 1)))
      << run.err;
  EXPECT_FALSE(fs::exists("/usr/local/colloquo-test-tmp"));
}

}  // namespace
}  // namespace colloquo
