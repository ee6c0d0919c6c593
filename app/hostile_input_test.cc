// Files an adversary (or an accident) puts where the tool reads: each ends in
// one error line, promptly, and nothing else is harmed.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/cache_layout.h"
#include "library/json.h"
#include "library/locations.h"
#include "library/recording.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;
using testing::readFile;
using testing::writeFile;

// Gives each test a home of its own, with the data folder already made, and runs the real binary
// against it. Tests plant their files under home_ or at the paths in locations_, which belong to
// that same home.
class HostileInputTest : public ::testing::Test {
 protected:
  HostileInputTest() : locations_(makeLocations(home_.path())) {
    fs::create_directories(locations_.dataDirectory);
  }

  // colloquo-cli under a ten-second guard: a hang shows as status 124.
  ProcessResult run(const std::vector<std::string>& args) {
    // An expected status of 1 therefore also shows that the tool ended by itself and was not cut
    // off.
    std::vector<std::string> argv = {"timeout", "10", COLLOQUO_CLI_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProcess(argv, {{"HOME", home_.path()}}, home_.path());
  }

  // No process opens the other end, so a plain blocking open for reading would wait forever. The
  // check is an EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string fifo(const std::string& name) {
    std::string path = home_ / name;
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  // Must stay declared before locations_, whose initializer reads its path: members are built in
  // declaration order.
  TempDir home_;
  Locations locations_;
};

TEST_F(HostileInputTest, FifoIsRefusedNotWaitedOn) {
  const std::string recording = fifo("talk.m4a");
  ProcessResult info = run({"info", recording});
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.err, "colloquo-cli: " + recording + ": Not a regular file\n");

  // The same FIFO reached through the index is not fatal: list succeeds and carries the error in
  // that recording's own row.
  writeFile(locations_.indexFileURL,
            Json::array({{{"id", "a"}, {"filePath", recording}, {"createdAt", 1}}}).dump());
  ProcessResult list = run({"list", "--json"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(Json::parse(list.out)[0]["mediaError"], recording + ": Not a regular file");

  // A FIFO where the cached transcript belongs.
  const std::string voice = home_ / "voice.m4a";
  fs::copy_file(testing::sineM4A(2.0), voice);
  // Only the id is filled in. A recording named by path gets its id from that path, which leads to
  // the cache file the run will look for.
  Recording r;
  r.id = pathRecordingId(voice);
  const std::string cached = cachedTranscriptURL(locations_, r);
  fs::create_directories(fs::path(cached).parent_path());
  ASSERT_EQ(::mkfifo(cached.c_str(), 0600), 0);
  ProcessResult transcript = run({"transcript", voice, "--engine", "apple", "--lang", "en-US"});
  EXPECT_EQ(transcript.status, 1);
  EXPECT_EQ(transcript.err, "colloquo-cli: " + cached + ": Not a regular file\n");
}

TEST_F(HostileInputTest, DeeplyNestedIndexIsOneErrorLine) {
  const std::string voice = home_ / "voice.m4a";
  // The audio is real, so the failure can only come from the index.
  fs::copy_file(testing::sineM4A(2.0), voice);
  std::string deep;
  // A parser that recursed once per bracket could exhaust the stack at this depth; the crash would
  // show as a status other than 1.
  for (int i = 0; i < 300000; ++i) deep += '[';
  for (int i = 0; i < 300000; ++i) deep += ']';
  writeFile(locations_.indexFileURL, "[{\"id\": \"a\", \"filePath\": \"" + voice +
                                   "\", \"createdAt\": 1, \"notes\": " + deep + "}]");
  // Stops before the column number, so the test does not depend on where the parser gives up.
  const std::string message = "colloquo-cli: " + locations_.indexFileURL +
                              ": parse error at line 1, column ";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"info", "latest"}, {"info", "a"}, {"export-audio", "a"},
        {"transcript", "a"}}) {
    ProcessResult result = run(args);
    EXPECT_EQ(result.status, 1) << args[0];
    EXPECT_EQ(result.err.rfind(message, 0), 0u) << args[0] << ": " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << args[0];
  }
}

// A current directory removed under the shell: a relative path cannot be
// resolved, and saying so beats resolving it against "/".
TEST_F(HostileInputTest, RemovedCurrentDirectoryIsReportedForRelativePaths) {
  fs::create_directories(home_ / "gone");
  // The second "sh" is $0, the folder $1 and the binary $2. exec replaces the shell, so the status
  // is the tool's own.
  ProcessResult result = testing::runProcess(
      {"sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" info voice.m4a", "sh",
       home_ / "gone", COLLOQUO_CLI_BINARY},
      {{"HOME", home_.path()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "colloquo-cli: Current directory: No such file or directory\n");
}

}  // namespace
}  // namespace colloquo
