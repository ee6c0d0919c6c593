/*
 * Checks the reader through real files in a temporary directory, and the trimming directly on
 * strings. The reader's cases form a table of JSON text with either the expected segments or the
 * exact error message. File and syntax errors have a test of their own, because they arrive as
 * PlatformError where a bad schema or row gives CLIError.
 */
#include "transcribe/whisper_output.h"

#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

using testing::TempDir;
using testing::writeFile;

// "seconds|text" per segment, so whole lists compare in one assertion.
std::vector<std::string> describe(const std::vector<Segment>& segments) {
  // std::to_string prints six decimals, so 2.5 seconds reads "2.500000". The speaker suffix
  // appears in no expected value, so a segment that came back with a speaker set would fail its
  // case.
  std::vector<std::string> out;
  for (const Segment& s : segments) {
    out.push_back(std::to_string(s.seconds) + "|" + s.text + (s.speaker ? "|speaker" : ""));
  }
  return out;
}

// A null error selects the success path; otherwise segments is left empty and is not compared.
struct OutputCase {
  const char* json;
  std::vector<std::string> segments;  // when no error
  const char* error;                  // CLIError message, or nullptr
};

// Covers the choice of shape first, then the rows. An array with a non-object element, such as
// [1], is not taken as a shape at all and ends in the schema error unless "transcription" can be
// read, while an array of objects with a bad field ends in the row's error.
TEST(TranscribeWhisperOutput, ReadsBothShapesAndRefusesBadRows) {
  const char* kSegmentError = "Whisper segment lacks text/timestamp.";
  // Also the message for a whisper-cli row whose offsets are good but whose text is missing.
  const char* kOffsetsError = "whisper-cli JSON lacks segment offsets.";
  const char* kSchemaError = "Unrecognized Whisper JSON schema; no transcript was saved.";
  const std::vector<OutputCase> cases = {
      {R"({"segments": []})", {}, nullptr},
      {R"({"transcription": []})", {}, nullptr},
      {R"({"text": "x", "segments": [{"id": 0, "start": 0, "end": 2.5, "text": " Hi there. "},
                                      {"start": 2.5, "text": "\n你好\t"}]})",
       {"0.000000|Hi there.", "2.500000|你好"}, nullptr},
      {R"({"transcription": [{"timestamps": {}, "offsets": {"from": 1500, "to": 2500},
                               "text": " hello "}]})",
       {"1.500000|hello"}, nullptr},
      {R"({"transcription": [{"offsets": {"from": 0}, "text": ""},
                               {"offsets": {"from": 61001}, "text": "   "}]})",
       {"0.000000|", "61.001000|"}, nullptr},
      // Both shapes present: the segments shape is read.
      {R"({"segments": [{"start": 1, "text": "mlx"}],
           "transcription": [{"offsets": {"from": 0}, "text": "cli"}]})",
       {"1.000000|mlx"}, nullptr},
      // A segments value that is not an array of objects makes way for transcription.
      {R"({"segments": [1], "transcription": [{"offsets": {"from": 250}, "text": "cli"}]})",
       {"0.250000|cli"}, nullptr},
      {R"({"segments": {"start": 1, "text": "x"}})", {}, kSchemaError},
      {R"({"segments": [{"start": 1, "text": "x"}, 2]})", {}, kSchemaError},
      {R"({"result": []})", {}, kSchemaError},
      {R"([{"start": 0, "text": "x"}])", {}, "Invalid Whisper JSON output."},
      {R"("segments")", {}, "Invalid Whisper JSON output."},
      {R"({"segments": [{"start": -0.5, "text": "x"}]})", {}, kSegmentError},
      {R"({"segments": [{"start": "0.5", "text": "x"}]})", {}, kSegmentError},
      {R"({"segments": [{"start": true, "text": "x"}]})", {}, kSegmentError},
      {R"({"segments": [{"text": "x"}]})", {}, kSegmentError},
      {R"({"segments": [{"start": 1}]})", {}, kSegmentError},
      {R"({"segments": [{"start": 1, "text": 5}]})", {}, kSegmentError},
      // No partial list: one bad row fails the whole file.
      {R"({"segments": [{"start": 0, "text": "good"}, {"start": null, "text": "bad"}]})", {},
       kSegmentError},
      {R"({"transcription": [{"offsets": {"from": "1500"}, "text": "x"}]})", {}, kOffsetsError},
      {R"({"transcription": [{"offsets": {"from": -1}, "text": "x"}]})", {}, kOffsetsError},
      {R"({"transcription": [{"offsets": [0], "text": "x"}]})", {}, kOffsetsError},
      {R"({"transcription": [{"offsets": {"to": 10}, "text": "x"}]})", {}, kOffsetsError},
      {R"({"transcription": [{"offsets": {"from": 10}}]})", {}, kOffsetsError},
      {R"({"transcription": [{"offsets": {"from": 0}, "text": "a"}, {"text": "b"}]})", {},
       kOffsetsError},
  };
  TempDir dir;
  std::string path = dir / "out.json";
  for (const OutputCase& c : cases) {
    // The cases share one path, so each relies on writeFile replacing what the case before it
    // left.
    writeFile(path, c.json);
    if (c.error == nullptr) {
      // An unexpected exception is recorded against its JSON, and the loop goes on to the
      // remaining cases.
      try {
        EXPECT_EQ(describe(readWhisperOutput(path)), c.segments) << c.json;
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.json << " threw " << e.what();
      }
    } else {
      try {
        readWhisperOutput(path);
        // Reached only when the reader returned; without it, a case that wrongly succeeds would
        // pass unnoticed.
        ADD_FAILURE() << c.json << " did not fail";
      } catch (const CLIError& e) {
        EXPECT_EQ(e.message(), c.error) << c.json;
      }
    }
  }
}

// Both errors arise in reading or parsing the file, before its shape is looked at, and must reach
// the caller as they are, with the path in front.
TEST(TranscribeWhisperOutput, UnreadableOrInvalidFilesPassTheirErrorsOn) {
  TempDir dir;
  std::string missing = dir / "missing.json";
  try {
    readWhisperOutput(missing);
    ADD_FAILURE() << "missing file read";
  } catch (const PlatformError& e) {
    // The path comes first, then the system's text for ENOENT.
    EXPECT_EQ(std::string(e.what()), missing + ": No such file or directory");
  }
  std::string broken = dir / "broken.json";
  // The array is never closed, so parsing fails. Only the path prefix is compared below: rfind
  // with position 0 can match nowhere but at the start.
  writeFile(broken, "{\"segments\": [");
  try {
    readWhisperOutput(broken);
    ADD_FAILURE() << "broken JSON read";
  } catch (const PlatformError& e) {
    // The parser's own words follow the path.
    EXPECT_EQ(std::string(e.what()).rfind(broken + ": ", 0), 0u) << e.what();
  }
}

// The bytes are spelled out as UTF-8 so that one-, two- and three-byte sequences are each trimmed
// whole at both ends. In the stray-byte case the inner spaces survive because trimming stops at FF
// on either side.
TEST(TranscribeWhisperOutput, TrimsUnicodeWhitespaceAndLineBreaks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  hello  ", "hello"},
      {"\t\n\r\v\fhello\r\n", "hello"},
      {"\xC2\xA0hello\xC2\xA0", "hello"},                 // NO-BREAK SPACE
      {"\xE3\x80\x80你好\xE3\x80\x80", "你好"},            // IDEOGRAPHIC SPACE
      {"\xE2\x80\xA8line\xE2\x80\xA9", "line"},            // LINE / PARAGRAPH SEPARATOR
      {"\xC2\x85x\xE2\x80\x89", "x"},                      // NEXT LINE, THIN SPACE
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZERO WIDTH SPACE stays
      {"a  b\n c", "a  b\n c"},                            // inside untouched
      {" \xE3\x80\x80 \n", ""},
      {"", ""},
      {"\xFF x \xFF", "\xFF x \xFF"},                      // stray bytes are not white space
  };
  for (const auto& [input, expected] : cases) {
    // The quotes make leading and trailing white space visible in a failure message.
    EXPECT_EQ(trimWhitespaceAndNewlines(input), expected) << "input: '" << input << "'";
  }
}

}  // namespace
}  // namespace colloquo
