#include "whisper/whisper_output.h"

#include <optional>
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
  std::vector<std::string> out;
  for (const Segment& s : segments) {
    out.push_back(std::to_string(s.seconds) + "|" + s.text + (s.speaker ? "|speaker" : ""));
  }
  return out;
}

struct OutputCase {
  const char* json;
  std::vector<std::string> segments;  // when no error
  const char* error;                  // CLIError message, or nullptr
};

TEST(TranscribeWhisperOutput, ReadsBothShapesAndRefusesBadRows) {
  const char* kSegmentError = "Whisper segment lacks text/timestamp.";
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
    writeFile(path, c.json);
    if (c.error == nullptr) {
      try {
        EXPECT_EQ(describe(readWhisperOutput(path)), c.segments) << c.json;
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.json << " threw " << e.what();
      }
    } else {
      try {
        readWhisperOutput(path);
        ADD_FAILURE() << c.json << " did not fail";
      } catch (const CLIError& e) {
        EXPECT_EQ(e.message(), c.error) << c.json;
      }
    }
  }
}

// Where a segment's speech ends serves subtitles only: a row without it, or
// with one that is no time, is still read.
TEST(TranscribeWhisperOutput, ReadsWhereSegmentsEnd) {
  const struct {
    const char* json;
    std::optional<double> end;
  } kCases[] = {
      {R"({"segments": [{"start": 1, "end": 2.5, "text": "x"}]})", 2.5},
      {R"({"segments": [{"start": 1, "text": "x"}]})", std::nullopt},
      {R"({"segments": [{"start": 1, "end": "2", "text": "x"}]})", std::nullopt},
      {R"({"transcription": [{"offsets": {"from": 1500, "to": 2750}, "text": "x"}]})", 2.75},
      {R"({"transcription": [{"offsets": {"from": 1500, "to": -1}, "text": "x"}]})",
       std::nullopt},
      {R"({"transcription": [{"offsets": {"from": 1500}, "text": "x"}]})", std::nullopt},
  };
  TempDir dir;
  const std::string path = dir / "out.json";
  for (const auto& c : kCases) {
    writeFile(path, c.json);
    std::vector<Segment> segments = readWhisperOutput(path);
    ASSERT_EQ(segments.size(), 1u) << c.json;
    EXPECT_EQ(segments[0].end, c.end) << c.json;
  }
}

// The engine's file as whisper-cli really writes it: only `"` and `\` are
// escaped, so strings carry raw control characters and the invalid UTF-8 of a
// character split between two tokens. A table of byte patterns in the row
// texts (and elsewhere), and the texts read from them.
TEST(TranscribeWhisperOutput, ReadsRawBytesAsEnginesWriteThem) {
  struct RawCase {
    const char* label;
    std::vector<std::string> texts;     // the rows' "text" bytes, written unescaped
    std::vector<std::string> expected;  // the segments' texts
  };
  const std::string kFFFD = "\xEF\xBF\xBD";
  const std::vector<RawCase> cases = {
      {"3-byte character split 1+2", {" 你\xE5", "\xA5\xBD吗"}, {"你好", "吗"}},
      {"3-byte character split 2+1", {"\xE5\xA5", "\xBD"}, {"好", ""}},
      {"4-byte character split 1+3", {"a\xF0", "\x9F\x98\x80 b"}, {"a😀", "b"}},
      {"4-byte character split 3+1", {"\xF0\x9F\x98", "\x80", "c"}, {"😀", "", "c"}},
      {"split at each of three rows", {"\xE4", "\xB8\xAD\xE6", "\x96\x87"}, {"中", "文", ""}},
      {"4-byte character a byte per row", {"\xF0", "\x9F", "\x98", "\x80 ok"},
       {"😀", "", "", "ok"}},
      {"4-byte character split 1+1+2", {"x\xF0", "\x9F", "\x98\x80"}, {"x😀", "", ""}},
      {"3-byte character over an empty row", {"\xE5", "", "\xA5\xBD"}, {"好", "", ""}},
      {"text between the pieces", {"\xF0", "\x9Fx", "\x98\x80"},
       {kFFFD, kFFFD + "x", kFFFD + kFFFD}},
      {"too few pieces in the rows that follow", {"\xF0", "\x9F", "\x98"},
       {kFFFD, kFFFD, kFFFD}},
      {"lead byte in the last row", {"ok", "end\xE5"}, {"ok", "end" + kFFFD}},
      {"lead byte before plain text", {"x\xE5", "y"}, {"x" + kFFFD, "y"}},
      {"too few continuation bytes", {"\xE5", "\xA5x"}, {kFFFD, kFFFD + "x"}},
      {"continuations with no lead", {"\xA5\xBDhi"}, {kFFFD + kFFFD + "hi"}},
      {"overlong form is not joined", {"\xE0", "\x80\x80"}, {kFFFD, kFFFD + kFFFD}},
      {"surrogate form is not joined", {"\xED", "\xA0\x80"}, {kFFFD, kFFFD + kFFFD}},
      {"stray bytes", {"a\xFF" "b\xC0\xAF"}, {"a" + kFFFD + "b" + kFFFD + kFFFD}},
      {"raw tab, CR and LF", {"\tone\ttwo\r\nthree\n"}, {"one two  three"}},
      {"other raw controls", {"a\x01" "b\x1F"}, {"a b"}},
      {"escapes still decoded", {R"(\u00e9\t\ud83d\ude00\"q\")"}, {"é 😀\"q\""}},
      {"escaped terminal controls dropped", {R"(\u001b]52;c;aGk=\u0007x\u0085y\u009b2J\n)"},
       {"]52;c;aGk=x y2J"}},
      {"raw ESC and DEL dropped", {"\x1B[31mred\x7F"}, {"[31mred"}},
      {"lone surrogate escape", {R"(x\ud800y\udc00)"}, {"x" + kFFFD + "y" + kFFFD}},
      {"unknown escape kept", {R"(C:\q)"}, {R"(C:\q)"}},
  };
  TempDir dir;
  std::string path = dir / "out.json";
  for (const RawCase& c : cases) {
    for (bool cli : {true, false}) {
      // Unread fields carry the same kinds of bytes.
      std::string json = cli ? "{\"params\": {\"model\": \"/m\t\xFF\\\"x.bin\"},\n \"transcription\": ["
                             : "{\"text\": \"\xE5\r\", \"segments\": [";
      for (size_t i = 0; i < c.texts.size(); ++i) {
        if (i > 0) json += ",\n";
        json += cli ? "{\"offsets\": {\"from\": " + std::to_string(i * 1000) + "}, \"text\": \""
                    : "{\"start\": " + std::to_string(i) + ", \"tokens\": [\"\xE5\"], \"text\": \"";
        json += c.texts[i] + "\"}";
      }
      json += "]}";
      writeFile(path, json);
      std::vector<std::string> texts;
      try {
        for (const Segment& s : readWhisperOutput(path)) texts.push_back(s.text);
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.label << (cli ? " (whisper-cli)" : " (mlx)") << " threw " << e.what();
        continue;
      }
      EXPECT_EQ(texts, c.expected) << c.label << (cli ? " (whisper-cli)" : " (mlx)");
    }
  }
}

// Whatever is wrong with the file, one line that names the engine and says
// what, without the path of a file in a removed work folder and without the
// file's bytes.
TEST(TranscribeWhisperOutput, UnreadableOrNonJSONFilesNameTheEngineOnly) {
  struct BadCase {
    std::string bytes;
    std::string reason;
  };
  const std::vector<BadCase> cases = {
      {"", "the file is empty"},
      {" \n", "the file is empty"},
      {R"({"transcription": [{"offsets": {"from": 0}, "text": "cut off)",
       "the file ends in the middle of the JSON document"},
      {R"({"segments": [)", "the file ends in the middle of the JSON document"},
      {"\xFF\xFE{}", "unexpected byte 0xFF at line 1, column 1"},
      {R"({"a": 1} {})", "more text after the JSON document at line 1, column 10"},
      {"{\"a\":\n 01}", "unexpected '1' at line 2, column 3"},
      {"{'segments': []}", "unexpected ''' at line 1, column 2"},
      {R"({"a": [1,]})", "unexpected ']' at line 1, column 10"},
      {R"({"a": tru})", "unexpected 't' at line 1, column 7"},
      {R"({"a": 1.})", "unexpected '}' at line 1, column 9"},
      {"Segmentation fault\n", "unexpected 'S' at line 1, column 1"},
      {std::string(600, '[') + std::string(600, ']'), "JSON nested too deeply at line 1, column 514"},
  };
  TempDir dir;
  std::string path = dir / "input-5F1B.json";
  for (const BadCase& c : cases) {
    writeFile(path, c.bytes);
    try {
      readWhisperOutput(path, "whisper-cli");
      ADD_FAILURE() << "read: " << c.bytes;
    } catch (const CLIError& e) {
      EXPECT_EQ(e.message(), "whisper-cli wrote no readable JSON: " + c.reason) << c.bytes;
    }
  }
  try {
    readWhisperOutput(dir / "missing.json", "mlx_whisper");
    ADD_FAILURE() << "missing file read";
  } catch (const CLIError& e) {
    EXPECT_EQ(e.message(), "mlx_whisper wrote no readable JSON: No such file or directory");
  }
}

// The file is read in blocks of 64 KiB: escapes, a split character and the
// place of an error read the same on either side of a block's end.
TEST(TranscribeWhisperOutput, BlockEndsChangeNothing) {
  TempDir dir;
  std::string path = dir / "out.json";
  const std::string head = "{\"pad\": \"";
  const std::string rows_head = "\", \"segments\": [{\"start\": 0, \"text\": \"";
  const std::string text = R"(\ud83d\ude00\u00e9\"q\")" "\xE5";
  // The first row's text starts from 20 bytes before a block's end to just after it.
  const size_t first_pad = 65536 - 20 - head.size() - rows_head.size();
  for (size_t pad = first_pad; pad <= first_pad + 22; ++pad) {
    writeFile(path, head + std::string(pad, 'a') + rows_head + text +
                        "\"}, {\"start\": 1, \"text\": \"\xA5\xBD!\"}]}");
    std::vector<std::string> texts;
    for (const Segment& s : readWhisperOutput(path)) texts.push_back(s.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"😀é\"q\"好", "!"})) << "padding " << pad;
  }
  writeFile(path, head + std::string(70000, 'a') + "\",\n\n \"é\": tru}");
  try {
    readWhisperOutput(path, "whisper-cli");
    ADD_FAILURE() << "read";
  } catch (const CLIError& e) {
    EXPECT_EQ(e.message(), "whisper-cli wrote no readable JSON: unexpected 't' at line 3, column 7");
  }
}

// Only what the transcript keeps counts towards its limit: each row's text
// and kWhisperRowBytes a row. The rest of the file, however large, is read
// past without being kept.
TEST(TranscribeWhisperOutput, TranscriptLimitCountsTheRowsOnly) {
  static_assert(kWhisperRowBytes == 128);
  const size_t kLimit = 1024;
  const std::string kTooLarge =
      "whisper-cli wrote a transcript larger than 1 KiB, more than any recording holds; no "
      "transcript was saved. Verify its local model and runtime.";
  auto rows = [](size_t count, const std::string& text) {
    std::string json = "[";
    for (size_t i = 0; i < count; ++i) {
      json += std::string(i > 0 ? ", " : "") + "{\"offsets\": {\"from\": " +
              std::to_string(i * 1000) + "}, \"text\": \"" + text + "\"}";
    }
    return json + "]";
  };
  // Like a day of mlx_whisper output besides: the whole text again, tokens, and
  // keys nobody reads, 8 MiB in all.
  std::string tokens = "[";
  for (int i = 0; i < 200000; ++i) tokens += std::to_string(50000 + i % 1000) + ", ";
  tokens += "1]";
  const std::string bulk = "\"text\": \"" + std::string(6 << 20, 'w') + "\", \"tokens\": " +
                           tokens + ", \"language\": \"en\", ";
  struct LimitCase {
    std::string label;
    std::string json;
    size_t segments;  // read, when not too large
    bool tooLarge;
  };
  const std::vector<LimitCase> cases = {
      {"8 empty rows fill it", "{\"transcription\": " + rows(8, "") + "}", 8, false},
      {"9 empty rows", "{\"transcription\": " + rows(9, "") + "}", 0, true},
      {"one row's text fills it", "{\"transcription\": " + rows(1, std::string(896, 'x')) + "}",
       1, false},
      {"one byte more", "{\"transcription\": " + rows(1, std::string(897, 'x')) + "}", 0, true},
      {"8 MiB beside a small transcript",
       "{" + bulk + "\"transcription\": " + rows(3, "hi") + ", \"result\": {\"all\": " + tokens +
           "}}",
       3, false},
      {"the rows of both shapes count",
       "{\"segments\": [{\"start\": 0, \"text\": \"" + std::string(600, 'x') +
           "\"}], \"transcription\": " + rows(1, std::string(600, 'x')) + "}",
       0, true},
  };
  TempDir dir;
  std::string path = dir / "out.json";
  for (const LimitCase& c : cases) {
    writeFile(path, c.json);
    try {
      std::vector<Segment> segments = readWhisperOutput(path, "whisper-cli", kLimit);
      EXPECT_FALSE(c.tooLarge) << c.label;
      EXPECT_EQ(segments.size(), c.segments) << c.label;
    } catch (const CLIError& e) {
      EXPECT_EQ(e.message(), c.tooLarge ? kTooLarge : "(read)") << c.label;
    }
  }
}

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
    EXPECT_EQ(trimWhitespaceAndNewlines(input), expected) << "input: '" << input << "'";
  }
}

}  // namespace
}  // namespace colloquo
