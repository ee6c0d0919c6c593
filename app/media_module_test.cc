#include "app/media_module.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;

// The built program copied into an install-like tree of its own, <tree>/bin,
// with the build's media module put where each case says: the program finds
// it beside itself or in <tree>/lib/colloquo-cli, and nowhere else.
TEST(AppMediaModule, FoundBesideTheProgramOrInTheInstallLayoutOnly) {
  TempDir tree;
  const std::string program = tree / "bin/colloquo-cli";
  fs::create_directories(tree / "bin");
  fs::copy_file(COLLOQUO_CLI_BINARY, program);
  const std::string module =
      (fs::path(COLLOQUO_CLI_BINARY).parent_path() / "colloquo-media.so").string();
  const std::string media = testing::sineM4A(1);
  const std::string missing = "colloquo-cli: The media module is missing: " +
                              (tree / "bin/colloquo-media.so") + " and " +
                              (tree / "lib/colloquo-cli/colloquo-media.so") +
                              " do not exist. Build or install colloquo-cli again.\n";
  const struct {
    std::string place;  // where the module is copied, under the tree; "" nowhere
    std::string content;  // what is there instead of the module; "" the module
    std::string err;      // of `info`; "" for success
  } kCases[] = {
      {"bin/colloquo-media.so", "", ""},
      {"lib/colloquo-cli/colloquo-media.so", "", ""},
      {"", "", missing},
      // Neither the current directory nor the loader's search path is asked.
      {"work/colloquo-media.so", "", missing},
      {"bin/colloquo-media.so", "not a module",
       "colloquo-cli: The media module cannot be loaded: " + (tree / "bin/colloquo-media.so") +
           ": file too short\n"},
  };
  for (const auto& c : kCases) {
    fs::remove_all(tree / "lib");
    fs::remove_all(tree / "work");
    fs::remove(tree / "bin/colloquo-media.so");
    fs::create_directories(tree / "home");
    fs::create_directories(tree / "work");
    if (!c.place.empty()) {
      fs::create_directories(fs::path(tree / c.place).parent_path());
      if (c.content.empty()) {
        fs::copy_file(module, tree / c.place);
      } else {
        testing::writeFile(tree / c.place, c.content);
      }
    }
    const std::map<std::string, std::string> env = {{"HOME", tree / "home"},
                                                    {"LD_LIBRARY_PATH", tree / "work"}};
    ProcessResult info = testing::runProcess({program, "info", media}, env, tree / "work");
    EXPECT_EQ(info.err, c.err) << c.place;
    EXPECT_EQ(info.status, c.err.empty() ? 0 : 1) << c.place;
    if (c.err.empty()) continue;
    EXPECT_EQ(info.out, "") << c.place;
    // Search's errors are status 2; listening to a recording needs media.
    ProcessResult audio =
        testing::runProcess({program, "search", "budget", "--audio", media}, env, tree / "work");
    EXPECT_EQ(audio.status, 2) << c.place;
    EXPECT_EQ(audio.err, c.err) << c.place;
    // A listing cannot describe one recording: not a row's error but the run's.
    fs::create_directories(tree / "home/Library/Application Support/Colloquo");
    testing::writeFile(tree / "home/Library/Application Support/Colloquo/recordings.json",
                       R"([{"id": "tone", "filePath": ")" + media +
                           R"(", "createdAt": "2026-01-01T10:00:00Z"}])");
    ProcessResult list = testing::runProcess({program, "list"}, env, tree / "work");
    EXPECT_EQ(list.status, 1) << c.place;
    EXPECT_EQ(list.err, c.err) << c.place;
    // What needs no media works without the module.
    ProcessResult version = testing::runProcess({program, "--version"}, env);
    EXPECT_EQ(version.status, 0) << c.place;
    fs::remove_all(tree / "home");
  }
}

}  // namespace
}  // namespace colloquo
