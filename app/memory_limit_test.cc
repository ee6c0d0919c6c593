// The whole tool under a data-size limit (prlimit): an engine's output far
// larger than the limit is read through in bounded memory, and memory that
// runs out ends the run with one error line and its clean-up, never an
// abort.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/locations.h"
#include "testutil/scoped_env.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;
using testing::writeFile;

// A whisper-cli stand-in whose JSON is as large as STANDIN_OUTPUT says,
// written by tools that stream it (the limit holds for the engine too):
//   rows N   N rows of about 60 bytes each in the transcription shape;
//   padded   a 400 MB "text" besides a transcript of one row.
const char* const kLargeOutputEngine = R"SH(#!/bin/sh
out="$9.json"
case "$STANDIN_OUTPUT" in
  rows) { printf '{"transcription": ['
          yes '{"offsets": {"from": 0}, "text": " hello world this is text"},' | head -n "$STANDIN_ROWS"
          printf '{"offsets": {"from": 1000}, "text": " end"}]}'; } > "$out" ;;
  padded) { printf '{"text": "'
            head -c 400000000 /dev/zero | tr '\0' a
            printf '", "transcription": [{"offsets": {"from": 0}, "text": " small"}]}'; } > "$out" ;;
esac
)SH";

class SlowMemoryLimitTest : public ::testing::Test {
 protected:
  SlowMemoryLimitTest() : locations_(makeLocations(home_.path())) {
    fs::create_directories(home_ / "tmp");
    fs::create_directories(home_ / "bin");
    testing::writeExecutable(home_ / "bin/whisper-cli", kLargeOutputEngine);
    writeFile(home_ / "ggml-base.bin", "weights");
  }

  // transcript of a 2 s recording under a 100 MB data limit, the engine
  // writing `output` (with `rows` rows).
  ProcessResult transcript(const std::string& output, const std::string& rows = "0") {
    return testing::runProcess(
        {"prlimit", "--data=100000000", COLLOQUO_CLI_BINARY, "transcript",
         testing::sineM4A(2.0), "--engine", "whisper", "--lang", "en-US", "--force"},
        {{"HOME", home_.path()},
         {"TMPDIR", home_ / "tmp"},
         {"PATH", home_ / "bin:/usr/bin:/bin"},
         {"COLLOQUO_WHISPER_MODEL", home_ / "ggml-base.bin"},
         {"STANDIN_OUTPUT", output},
         {"STANDIN_ROWS", rows}},
        home_.path());
  }

  void expectNothingKept(const std::string& label) {
    EXPECT_TRUE(fs::is_empty(home_ / "tmp")) << label << ": the work folder is left";
    EXPECT_FALSE(fs::exists(locations_.dataDirectory + "/transcripts")) << label;
  }

  TempDir home_;
  Locations locations_;
};

// 400 MB of JSON, four times the limit, around a transcript of one row.
TEST_F(SlowMemoryLimitTest, LargeEngineOutputIsReadThroughWithinTheLimit) {
  ProcessResult result = transcript("padded");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("\n[00:00] small\n"), std::string::npos) << result.out;
  EXPECT_TRUE(fs::is_empty(home_ / "tmp"));
}

// 400 MB of rows: the reader stops at its own limit, long before memory.
TEST_F(SlowMemoryLimitTest, TranscriptBeyondAnyRecordingIsRefusedInOneLine) {
  ProcessResult result = transcript("rows", "6500000");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "colloquo-cli: whisper-cli wrote a transcript larger than 32 MiB, more than any "
            "recording holds; no transcript was saved. Verify its local model and runtime.\n");
  expectNothingKept("too large");
}

// A transcript the reader takes (30 MB) but the limit cannot hold on its way
// to the cache: memory runs out, and the run still ends as any failure does.
TEST_F(SlowMemoryLimitTest, MemoryRunningOutEndsTheRunInOneLineWithItsCleanUp) {
  ProcessResult result = transcript("rows", "200000");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "colloquo-cli: Out of memory.\n");
  EXPECT_EQ(result.out, "");
  expectNothingKept("out of memory");
}

}  // namespace
}  // namespace colloquo
