// Whole-command tests: names and transcript text that hold terminal controls
// (ESC sequences, BEL, CR, NEL, line feeds, tabs) never reach the terminal
// raw and never break a record over two lines; --json keeps the exact bytes.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/json.h"
#include "testutil/scoped_env.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

// How search names the test recording: its file name and id, escaped.
constexpr const char* kRecordingLine =
    "call\\x1B]52;c;aGk=\\x07 \\x1B[2J\\rnext\\u0085line\\nrow\\tcell.m4a  (rec\\x1B[2J\\x07)\n";

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;
using Words = std::vector<std::string>;

// OSC 52 writes the clipboard (ended by BEL), CSI 2J clears the screen, CR
// returns to the line's start, NEL (U+0085) is a C1 line break, and the line
// feed and tab would forge a row of list.
const std::string kHostileName = "call\x1B]52;c;aGk=\x07 \x1B[2J\rnext\xC2\x85line\nrow\tcell.m4a";
const std::string kHostileNameShown =
    "call\\x1B]52;c;aGk=\\x07 \\x1B[2J\\rnext\\u0085line\\nrow\\tcell.m4a";

// Every byte a terminal acts on, other than the line feeds (and, where the
// format has them, tabs) that the output itself writes, is a failure.
void expectNoTerminalControls(const std::string& text, bool tabs_allowed,
                              const std::string& label) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool allowed = byte == '\n' || (tabs_allowed && byte == '\t');
    EXPECT_TRUE(allowed || (byte >= 0x20 && byte != 0x7F)) << label << ": byte " << int(byte)
                                                          << " at " << i;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      EXPECT_FALSE(next >= 0x80 && next <= 0x9F) << label << ": C1 control at " << i;
    }
  }
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A whisper-cli stand-in whose every segment holds controls, escaped as JSON
// allows (\u001b, \n) and raw (an ESC byte, which engines do write).
const char kControlEngine[] = R"SH(#!/bin/sh
while [ $# -gt 1 ]; do [ "$1" = "-of" ] && out="$2"; shift; done
printf '%s' '{"transcription": [{"offsets": {"from": 0}, "text": " hello \u001b]52;c;aGk=\u0007there\r\u0085again\u009b2J "},' > "$out.json"
printf ' {"offsets": {"from": 1000}, "text": "raw \033[31mred\nline "}]}' >> "$out.json"
)SH";

class TerminalControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    recording_ = home_ / ("Movies/Colloquo/" + kHostileName);
    fs::create_directories(fs::path(recording_).parent_path());
    fs::copy_file(testing::sineM4A(1.0), recording_);
    // An id and a date with controls, as a damaged or hostile index may hold.
    testing::writeFile(data() + "/recordings.json",
                       Json::array({{{"id", "rec\x1B[2J\x07"},
                                     {"filePath", recording_},
                                     {"createdAt", "2026-03-01T09:30:00Z"}}})
                           .dump());
  }

  std::string data() const { return home_ / "Library/Application Support/Colloquo"; }

  ProcessResult run(const Words& words, const std::map<std::string, std::string>& env = {}) {
    return testing::runCLI(words, home_.path(), env);
  }

  // Transcribes the recording with the stand-in engine; the result as
  // transcript prints it.
  ProcessResult transcribe() {
    fs::create_directories(home_ / "bin");
    testing::writeExecutable(home_ / "bin/whisper-cli", kControlEngine);
    testing::writeFile(home_ / "ggml-base.bin", "weights");
    return run({"transcript", recording_, "--engine", "whisper", "--lang", "en-US"},
               {{"PATH", home_ / "bin" + ":/usr/bin:/bin"},
                {"COLLOQUO_WHISPER_MODEL", home_ / "ggml-base.bin"}});
  }

  TempDir home_;
  std::string recording_;
};

TEST_F(TerminalControlTest, ListAndInfoShowNamesEscapedOneRecordALine) {
  ProcessResult list = run({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "ID\tCREATED\tDURATION\tAUDIO\tVIDEO\tFILE\n"
            "rec\\x1B[2J\\x07\t2026-03-01T09:30:00Z\t00:01\t1\tfalse\t" + kHostileNameShown + "\n");
  expectNoTerminalControls(list.out, /*tabs_allowed=*/true, "list");

  ProcessResult info = run({"info", recording_});
  ASSERT_EQ(info.status, 0) << info.err;
  expectNoTerminalControls(info.out, false, "info");
  std::vector<std::string> lines = linesOf(info.out);
  EXPECT_EQ(lines.size(), 12u) << info.out;  // one per key of the summary
  EXPECT_NE(std::find(lines.begin(), lines.end(), "fileName: " + kHostileNameShown), lines.end())
      << info.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "id: rec\\x1B[2J\\x07"), lines.end())
      << info.out;

  // JSON keeps the names byte for byte; its writer escapes them.
  ProcessResult json = run({"list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\\u001b]52;c;aGk=\\u0007 \\u001b[2J\\rnext\xC2\x85line\\nrow\\tcell"),
            std::string::npos)
      << json.out;
  Json summaries = Json::parse(json.out);
  EXPECT_EQ(summaries[0]["fileName"], kHostileName);
  EXPECT_EQ(summaries[0]["id"], "rec\x1B[2J\x07");
}

TEST_F(TerminalControlTest, EngineTextIsStoredAndPrintedWithoutControls) {
  ProcessResult made = transcribe();
  ASSERT_EQ(made.status, 0) << made.err;
  expectNoTerminalControls(made.out, false, "transcript");
  const std::string path = made.out.substr(0, made.out.find('\n'));
  const std::string markdown = testing::readFile(path);
  // The stored file: the name escaped in its one header line, the spoken text
  // without any control.
  expectNoTerminalControls(markdown, false, "cached Markdown");
  EXPECT_NE(markdown.find("- Source: " + kHostileNameShown + "\n"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("[00:00] hello ]52;c;aGk=there  again2J\n"), std::string::npos)
      << markdown;
  EXPECT_NE(markdown.find("[00:01] raw  [31mred line\n"), std::string::npos) << markdown;
  EXPECT_EQ(made.out, path + "\n\n" + markdown + "\n");

  // The same text through search and subtitles.
  ProcessResult search = run({"search", "again"});
  ASSERT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(search.out, std::string(kRecordingLine) +
                            "  [00:00]  hello ]52;c;aGk=there  **again**2J raw  [31mred line\n");
  ProcessResult srt = run({"transcript", recording_, "--format", "srt"});
  ASSERT_EQ(srt.status, 0) << srt.err;
  expectNoTerminalControls(srt.out, false, "srt");
}

TEST_F(TerminalControlTest, HandEditedTranscriptIsEscapedOnTheTerminalOnly) {
  // A cached transcript edited by hand (or by anyone who can write the
  // cache): controls in a segment and in the header.
  ProcessResult made = transcribe();
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string path = made.out.substr(0, made.out.find('\n'));
  const std::string markdown_body =
      "# Meeting Transcript\n- Source: x\x1B]0;title\x07\n- Duration: 00:01\n\n"
      "[00:00] \x1B]52;c;aGk=\x07secret plan\r[00:09] forged\xC2\x85" "end\n";
  testing::writeFile(path, markdown_body);

  ProcessResult text = run({"transcript", recording_});
  ASSERT_EQ(text.status, 0) << text.err;
  expectNoTerminalControls(text.out, false, "transcript");
  EXPECT_EQ(text.out, path + "\n\n" +
                          "# Meeting Transcript\n- Source: x\\x1B]0;title\\x07\n- Duration: 00:01\n\n"
                          "[00:00] \\x1B]52;c;aGk=\\x07secret plan\\r[00:09] forged\\u0085end\n\n");

  ProcessResult json = run({"transcript", recording_, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(Json::parse(json.out)["markdown"], markdown_body);

  ProcessResult search = run({"search", "secret"});
  ASSERT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(search.out,
            std::string(kRecordingLine) +
            "  [00:00]  \\x1B]52;c;aGk=\\x07**secret** plan\\r[00:09] forged\\u0085end\n");
  ProcessResult search_json = run({"search", "secret", "--json"});
  ASSERT_EQ(search_json.status, 0) << search_json.err;
  EXPECT_EQ(Json::parse(search_json.out)[0]["text"],
            "\x1B]52;c;aGk=\x07secret plan\r[00:09] forged\xC2\x85" "end");
}

TEST_F(TerminalControlTest, ErrorLinesQuoteArgumentsEscaped) {
  ProcessResult r = run({"info", "no\x1B]52;c;aGk=\x07such\nrecording"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "colloquo-cli: Recording not found: no\\x1B]52;c;aGk=\\x07such\\nrecording. Use list "
            "or supply an existing local file path.\n");
}

}  // namespace
}  // namespace colloquo
