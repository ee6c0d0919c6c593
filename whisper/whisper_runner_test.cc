#include "whisper/whisper_runner.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "media/media_framework.h"
#include "testutil/scoped_env.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeExecutable;
using testing::writeFile;

// A whisper-cli stand-in. It checks its command line and that the WAV is
// 16 kHz mono 16-bit signed PCM, records what it saw in the work directory,
// and then behaves as STANDIN_MODE asks.
const char* const kWhisperCLIStandIn = R"SH(#!/bin/sh
# Its pid first: on a busy machine a short time limit can end it during the checks.
case "$STANDIN_MODE" in stubborn) trap '' TERM ;; esac
echo $$ > pid.txt
printf '%s\n' "$@" > args.txt
pwd > cwd.txt
env > env.txt
readlink /proc/self/fd/0 > stdin.txt
[ "$#" = 9 ] && [ "$1" = -m ] && [ "$3" = -f ] && [ "$5" = -l ] && [ "$7" = -oj ] && [ "$8" = -of ] || exit 64
[ "$(soxi -r "$4")" = 16000 ] && [ "$(soxi -c "$4")" = 1 ] && [ "$(soxi -b "$4")" = 16 ] || exit 65
[ "$(soxi -e "$4")" = "Signed Integer PCM" ] || exit 66
echo "whisper-cli stand-in: transcribing"
echo "a warning" >&2
case "$STANDIN_MODE" in
  fail) exit 3 ;;
  nojson) exit 0 ;;
  signal) kill -9 $$ ;;
  badjson) echo '[]' > "$9.json"; exit 0 ;;
  notjson) printf '{"transcription": [{"offsets": {"from": 0}, "text": "\377' > "$9.json"; exit 0 ;;
  raw) m=$(printf '%s' "$2" | sed 's/["\\]/\\&/g')
    printf '{"params": {"model": "%s"}, "transcription": [{"offsets": {"from": 0}, "text": " \344\275\240\345"},\n{"offsets": {"from": 900}, "text": "\245\275\t!\r\n"}]}' "$m" > "$9.json"; exit 0 ;;
  far) echo '{"transcription": [{"offsets": {"from": 1e308}, "text": "far"},
    {"offsets": {"from": 500}, "text": "near"}]}' > "$9.json"; exit 0 ;;
  hang|stubborn) exec sleep 30 ;;
  flood) head -c 1000000 /dev/zero | tr '\0' 'o'; head -c 1000000 /dev/zero | tr '\0' 'e' >&2 ;;
esac
dur=$(soxi -D "$4" | awk '{printf "%.1f", $1}')
cat > "$9.json" <<EOF
{"params": {"model": "x"}, "transcription": [
 {"timestamps": {"from": "00:00:00,000"}, "offsets": {"from": 0, "to": 1000}, "text": " lang=$6 "},
 {"offsets": {"from": 1500, "to": 2000}, "text": " dur=$dur "}]}
EOF
)SH";

// The mlx_whisper library as the embedded script sees it.
const char* const kMLXModuleStandIn = R"PY(import os
import numpy as np

def transcribe(audio, path_or_hf_repo=None, language=None, verbose=None):
    assert isinstance(audio, np.ndarray) and audio.dtype == np.float32 and audio.ndim == 1
    assert verbose is False
    assert float(np.max(np.abs(audio))) <= 1.0
    offline = os.environ.get("HF_HUB_OFFLINE") + os.environ.get("TRANSFORMERS_OFFLINE")
    return {"text": "ignored", "language": language, "segments": [
        {"id": 0, "start": 0.0, "end": 1.0, "text": " model=" + path_or_hf_repo + " "},
        {"id": 1, "start": 1.25, "end": 2.0,
         "text": " lang=%s seconds=%.1f offline=%s " % (language, len(audio) / 16000.0, offline)},
        {"id": 2, "start": 2.0, "end": 2.5, "text": "中文 ✓\n"}]}
)PY";

// A final newline yields no extra empty line, so text with and without one gives the same list; a
// test that cares has to look at the last character itself.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Seconds print with six decimals, so 1.5 reads "1.500000". The end and speaker fields are left
// out and need checks of their own.
std::vector<std::string> describe(const std::vector<Segment>& segments) {
  std::vector<std::string> out;
  for (const Segment& s : segments) out.push_back(std::to_string(s.seconds) + "|" + s.text);
  return out;
}

// True once `pid` names no process at all (not even a zombie).
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Each test gets a fresh object, and with it its own directory and engine files. The engine finds
// its mode through the environment it inherits, so a test has to set STANDIN_MODE before it calls
// the runner.
class TranscribeWhisperRunnerTest : public ::testing::Test {
 protected:
  TranscribeWhisperRunnerTest() : media_(newFFmpegMediaFramework()) {
    // The runner doesn't create the work directory, yet it opens its log there and starts the
    // engine in it.
    fs::create_directories(work());
    writeExecutable(dir_ / "whisper-cli", kWhisperCLIStandIn);
    writeFile(dir_ / "ggml-base.bin", "weights");
    env_.unset("STANDIN_MODE");
  }

  std::string work() const { return dir_ / "work"; }
  WhisperProgram cliEngine() const { return WhisperProgram{"whisper-cli", dir_ / "whisper-cli", dir_ / "ggml-base.bin"}; }
  static std::string audio() { return testing::sineM4A(2.0); }

  // The error message of a run that must fail.
  std::string failure(const WhisperProgram& engine, const WhisperLimits& limits = WhisperLimits()) {
    // Catching std::exception covers both CLIError and the system errors for files that can't be
    // opened or started. A run that succeeds gives "(no error)", which then fails the caller's
    // comparison.
    try {
      runWhisper(*media_, audio(), engine, "en-US", work(), limits);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  // The runner puts a UUID in its file names, so they have to be found by prefix and extension.
  // The extension matters because "input-" fits the WAV and the JSON alike. Directory order is
  // unspecified: with several matches, whichever comes first is returned, so use this after a
  // single run. No match gives an empty string.
  std::string workFile(const std::string& prefix, const std::string& extension) const {
    for (const auto& entry : fs::directory_iterator(work())) {
      std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0 && entry.path().extension() == extension) return entry.path().string();
    }
    return "";
  }

  // Declared first and therefore destroyed last, after the members that may still refer to files
  // in it.
  TempDir dir_;
  std::unique_ptr<MediaFramework> media_;
  ScopedEnv env_;
};

TEST_F(TranscribeWhisperRunnerTest, EmbeddedScriptIsExact) {
  std::string script = kMLXWhisperScript;
  // The byte count catches an edit anywhere in the script, including the lines not compared below.
  EXPECT_EQ(script.size(), 489u);
  std::vector<std::string> script_lines = lines(script);
  ASSERT_EQ(script_lines.size(), 9u);
  // lines() would not show a trailing newline, so it is ruled out here.
  EXPECT_NE(script.back(), '\n');
  EXPECT_EQ(script_lines.front(), "import json, sys, wave");
  EXPECT_EQ(script_lines[3], "with wave.open(sys.argv[1], \"rb\") as f:");
  EXPECT_EQ(script_lines.back(), "    json.dump(result, f, ensure_ascii=False)");
}

// The match is exact: other case ("zh-cn"), the bare "zh" and an empty code all fall back to
// English.
TEST_F(TranscribeWhisperRunnerTest, EngineLanguage) {
  for (const auto& [code, expected] : std::vector<std::pair<std::string, std::string>>{
           {"zh-CN", "zh"}, {"en-US", "en"}, {"zh-cn", "en"}, {"zh", "en"}, {"", "en"}}) {
    EXPECT_EQ(whisperLanguage(code), expected) << code;
  }
}

TEST_F(TranscribeWhisperRunnerTest, CommandLines) {
  // Neither path exists. Building a command opens no WAV or JSON, and the space shows that paths
  // are passed unquoted.
  const std::string wav = "/w d/input-A.wav", json = "/w d/input-A.json";
  WhisperCommand cli = whisperCommand(cliEngine(), wav, json, "zh");
  EXPECT_EQ(cli.executable, dir_ / "whisper-cli");
  EXPECT_EQ(cli.arguments, (std::vector<std::string>{"-m", dir_ / "ggml-base.bin", "-f", wav, "-l",
                                                     "zh", "-oj", "-of", "/w d/input-A"}));

  struct ShebangCase {
    const char* label;
    std::string head;
    std::vector<std::string> words;  // expected interpreter words, empty for an error
    std::string error;
  };
  const std::string kNoShebang = "mlx_whisper has no Python shebang; use whisper-cli or --engine apple.";
  const std::string kNoPython =
      "Cannot identify mlx_whisper's installed Python interpreter; use --engine apple.";
  // The words are what is left after the "#!" and the blanks. In the UTF-8 row each invalid byte
  // turns into one U+FFFD, so two bytes give two of them. In the last row the 1030 newlines fill
  // the 1024 bytes that are read, so the shebang behind them is not seen and the file counts as
  // having none.
  const std::vector<ShebangCase> cases = {
      {"env python3", "#!/usr/bin/env python3\nimport sys\n", {"/usr/bin/env", "python3"}, ""},
      {"interpreter path", "#!/opt/venv/bin/python3.12\n", {"/opt/venv/bin/python3.12"}, ""},
      {"blank lines first, extra words", "\n\n#!  /opt/py/bin/python3 -u\t-E \n",
       {"/opt/py/bin/python3", "-u", "-E"}, ""},
      {"carriage return", "#!/usr/bin/python3\r\n", {"/usr/bin/python3"}, ""},
      {"invalid UTF-8 elsewhere", "#!/usr/bin/python3 \xff\xfe\n\xc3", {"/usr/bin/python3", "\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
      {"shell wrapper", "#!/bin/sh\nexec python3 -m mlx_whisper \"$@\"\n", {}, kNoPython},
      {"Python capitalised", "#!/usr/bin/Python3\n", {}, kNoPython},
      {"no shebang", "import mlx_whisper\n", {}, kNoShebang},
      {"blank first line with spaces", "   \n#!/usr/bin/python3\n", {}, kNoShebang},
      {"empty file", "", {}, kNoShebang},
      {"shebang past 1024 bytes", std::string(1030, '\n') + "#!/usr/bin/python3\n", {}, kNoShebang},
  };
  for (const ShebangCase& c : cases) {
    std::string script = dir_ / "mlx_whisper";
    writeExecutable(script, c.head);
    WhisperProgram engine{"mlx_whisper", script, dir_ / "model dir"};
    try {
      WhisperCommand command = whisperCommand(engine, wav, json, "en");
      // A row that should fail but doesn't ends the test here, before its empty word list is used
      // below.
      ASSERT_TRUE(c.error.empty()) << c.label << " did not fail";
      // The first word is expected as the executable, so only the words after it lead the
      // arguments.
      std::vector<std::string> expected(c.words.begin() + 1, c.words.end());
      for (const std::string& a : {std::string("-c"), std::string(kMLXWhisperScript), wav,
                                   dir_ / "model dir", std::string("en"), json}) {
        expected.push_back(a);
      }
      EXPECT_EQ(command.executable, c.words.front()) << c.label;
      EXPECT_EQ(command.arguments, expected) << c.label;
    } catch (const CLIError& e) {
      // A row that should succeed has an empty error, so an unexpected throw fails this comparison
      // as well.
      EXPECT_EQ(e.message(), c.error) << c.label;
    }
  }

  // A script that can't be opened gives the system's error with the path, not one of the shebang
  // messages, hence the other exception type.
  WhisperProgram missing{"mlx_whisper", dir_ / "nowhere", dir_ / "model"};
  try {
    whisperCommand(missing, wav, json, "en");
    ADD_FAILURE() << "unreadable script accepted";
  } catch (const PlatformError& e) {
    EXPECT_EQ(std::string(e.what()), dir_ / "nowhere" + ": No such file or directory");
  }
}

TEST_F(TranscribeWhisperRunnerTest, WhisperCLIRunsOfflineInTheWorkDirectory) {
  // Both variables start with values that must be overridden, while the marker must reach the
  // engine unchanged.
  env_.set("HF_HUB_OFFLINE", "0");
  env_.set("TRANSFORMERS_OFFLINE", "no");
  env_.set("COLLOQUO_RUNNER_MARKER", "kept");
  std::vector<Segment> segments = runWhisper(*media_, audio(), cliEngine(), "en-US", work());
  EXPECT_EQ(describe(segments), (std::vector<std::string>{"0.000000|lang=en", "1.500000|dur=2.0"}));
  for (const Segment& s : segments) EXPECT_FALSE(s.speaker);

  std::string wav = workFile("input-", ".wav");
  ASSERT_FALSE(wav.empty());
  // Dropping the four characters of ".wav" gives the prefix expected after -of.
  std::string base = wav.substr(0, wav.size() - 4);
  EXPECT_EQ(lines(readFile(work() + "/args.txt")),
            (std::vector<std::string>{"-m", dir_ / "ggml-base.bin", "-f", wav, "-l", "en", "-oj",
                                      "-of", base}));
  // 36 is the length of a UUID written with its hyphens.
  EXPECT_EQ(fs::path(wav).filename().string().size(), std::string("input-.wav").size() + 36);
  EXPECT_TRUE(fs::exists(base + ".json")) << "the runner leaves its files for the caller";
  EXPECT_EQ(readFile(work() + "/cwd.txt"), work() + "\n");
  // The engine's standard input is the null device, so it can't take input meant for this program.
  EXPECT_EQ(readFile(work() + "/stdin.txt"), "/dev/null\n");
  std::vector<std::string> env = lines(readFile(work() + "/env.txt"));
  auto count = [&](const std::string& entry) { return std::count(env.begin(), env.end(), entry); };
  // Exactly one entry with the new value, and none with the old, shows that it was replaced and
  // not just added.
  EXPECT_EQ(count("HF_HUB_OFFLINE=1"), 1);
  EXPECT_EQ(count("TRANSFORMERS_OFFLINE=1"), 1);
  EXPECT_EQ(count("HF_HUB_OFFLINE=0"), 0);
  EXPECT_EQ(count("COLLOQUO_RUNNER_MARKER=kept"), 1);

  std::string log = workFile("whisper-", ".log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(testing::fileMode(log), 0600);
  // Standard output and standard error end up in the same log, in the order they were written.
  EXPECT_EQ(readFile(log), "whisper-cli stand-in: transcribing\na warning\n");
}

// A segment cannot start after the audio the engine was given.
TEST_F(TranscribeWhisperRunnerTest, SegmentsPastTheAudioAreHeldToItsEnd) {
  env_.set("STANDIN_MODE", "far");
  std::vector<Segment> segments = runWhisper(*media_, audio(), cliEngine(), "en-US", work());
  ASSERT_EQ(segments.size(), 2u);
  // The converted WAV need not be exactly two seconds long, so the clamped start is compared with
  // a tolerance. The second start lies inside the audio and must stay 0.5; the rows also keep the
  // engine's order although the first now starts later.
  EXPECT_NEAR(segments[0].seconds, 2.0, 0.05);
  EXPECT_EQ(segments[0].text, "far");
  EXPECT_DOUBLE_EQ(segments[1].seconds, 0.5);
}

TEST_F(TranscribeWhisperRunnerTest, PathsWithSpacesAndQuotesStaySingleArguments) {
  // A shell would split this name at the spaces and expand $HOME and the backquotes. It arrives
  // whole because each argument is its own argv entry.
  std::string odd = dir_ / "it's a \"work\" dir $HOME;`x`";
  fs::create_directories(odd);
  std::string model = dir_ / "my \"model\" 'v2'.bin";
  writeFile(model, "weights");
  WhisperProgram engine{"whisper-cli", dir_ / "whisper-cli", model};
  std::vector<Segment> segments = runWhisper(*media_, audio(), engine, "zh-CN", odd);
  EXPECT_EQ(describe(segments), (std::vector<std::string>{"0.000000|lang=zh", "1.500000|dur=2.0"}));
  std::vector<std::string> args = lines(readFile(odd + "/args.txt"));
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[1], model);
  EXPECT_EQ(fs::path(args[3]).parent_path().string(), odd);
  EXPECT_EQ(readFile(odd + "/cwd.txt"), odd + "\n");
}

TEST_F(TranscribeWhisperRunnerTest, MLXWhisperRunsTheEmbeddedScript) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  std::string modules = dir_ / "py";
  fs::create_directories(modules);
  writeFile(modules + "/mlx_whisper.py", kMLXModuleStandIn);
  env_.set("PYTHONPATH", modules);
  env_.set("HF_HUB_OFFLINE", "0");
  std::string script = dir_ / "bin/mlx_whisper";
  fs::create_directories(dir_ / "bin");
  // Only the shebang line of this file is used. Its body would end Python with an error, so a run
  // that succeeds shows it was not executed.
  writeExecutable(script, "#!/usr/bin/python3\nraise SystemExit('the script itself is never run')\n");
  std::string model = dir_ / "mlx model";
  fs::create_directories(model);
  WhisperProgram engine{"mlx_whisper", script, model};
  std::vector<Segment> segments = runWhisper(*media_, audio(), engine, "zh-CN", work());
  // "offline=11" is the two offline variables joined, each "1" in spite of the "0" set above. The
  // third text loses its trailing newline when it is read.
  EXPECT_EQ(describe(segments),
            (std::vector<std::string>{"0.000000|model=" + model,
                                      "1.250000|lang=zh seconds=2.0 offline=11",
                                      "2.000000|中文 ✓"}));
}

// A real whisper-cli copies the model path into its JSON unescaped and can
// split a character between two segments.
TEST_F(TranscribeWhisperRunnerTest, RawEngineOutputGivesTheTranscript) {
  env_.set("STANDIN_MODE", "raw");
  std::string model = dir_ / "ggml\t\xFF \"odd\".bin";
  writeFile(model, "weights");
  WhisperProgram engine{"whisper-cli", dir_ / "whisper-cli", model};
  // The first row ends with the byte E5 and the second begins with A5 BD; together they are one
  // character, which goes to the row where it started. What remains of the second row is
  // "\t!\r\n", trimmed to "!". Its offset of 900 ms gives 0.9 s.
  EXPECT_EQ(describe(runWhisper(*media_, audio(), engine, "zh-CN", work())),
            (std::vector<std::string>{"0.000000|你好", "0.900000|!"}));
}

TEST_F(TranscribeWhisperRunnerTest, ShellWrapperIsRefusedBeforeAnythingRuns) {
  std::string script = dir_ / "mlx_whisper";
  // Had the wrapper been started in the work directory, it would have left ran.txt there. The
  // refusal comes while the command is built, before a child exists.
  writeExecutable(script, "#!/bin/sh\ntouch ran.txt\n");
  EXPECT_EQ(failure(WhisperProgram{"mlx_whisper", script, dir_ / "model"}),
            "Cannot identify mlx_whisper's installed Python interpreter; use --engine apple.");
  EXPECT_FALSE(fs::exists(work() + "/ran.txt"));
}

TEST_F(TranscribeWhisperRunnerTest, FailuresAndTheirMessages) {
  struct FailureCase {
    const char* mode;
    std::string message;
  };
  const std::string tail = "); verify its local model and runtime. Try --engine apple.";
  // The first three modes end in the runner's own status message; "nojson" gets there with status
  // 0 because its file is absent. The last two exit with 0 and do leave a file, so the JSON
  // reader's error comes through unchanged.
  const std::vector<FailureCase> cases = {
      {"fail", "whisper-cli failed (status 3" + tail},
      {"nojson", "whisper-cli failed (status 0" + tail},
      {"signal", "whisper-cli failed (status 137" + tail},  // 128 + SIGKILL
      {"badjson", "Invalid Whisper JSON output."},
      {"notjson", "whisper-cli wrote no readable JSON: the file ends in the middle of the JSON document"},
  };
  for (const FailureCase& c : cases) {
    env_.set("STANDIN_MODE", c.mode);
    EXPECT_EQ(failure(cliEngine()), c.message) << c.mode;
  }
  // Building a whisper-cli command checks that a path is set, not that the file exists. The error
  // therefore comes from starting the child and names the path.
  WhisperProgram missing{"whisper-cli", dir_ / "no-such-cli", dir_ / "ggml-base.bin"};
  env_.unset("STANDIN_MODE");
  EXPECT_EQ(failure(missing), dir_ / "no-such-cli" + ": No such file or directory");
}

TEST_F(TranscribeWhisperRunnerTest, OutputBiggerThanAPipeGoesToTheLog) {
  env_.set("STANDIN_MODE", "flood");
  std::vector<Segment> segments = runWhisper(*media_, audio(), cliEngine(), "en-US", work());
  EXPECT_EQ(segments.size(), 2u);
  EXPECT_EQ(fs::file_size(workFile("whisper-", ".log")),
            std::string("whisper-cli stand-in: transcribing\na warning\n").size() + 2000000u);
}

TEST_F(TranscribeWhisperRunnerTest, TimeLimitStopsAndReapsTheEngine) {
  WhisperLimits limits;
  // Long enough for the stand-in to start and write its pid on a loaded
  // machine (many tests at once): a limit that ends it first checks nothing.
  limits.timeLimitSeconds = 4;
  limits.pollSeconds = 0.02;
  limits.terminateGraceSeconds = 0.5;
  for (const char* mode : {"hang", "stubborn"}) {  // stubborn ignores SIGTERM
    // Without this, the second pass could read the first engine's pid and pass without checking
    // its own.
    fs::remove(work() + "/pid.txt");
    env_.set("STANDIN_MODE", mode);
    EXPECT_EQ(failure(cliEngine(), limits), "Whisper exceeded the two-hour time limit.") << mode;
    std::string pid_text = readFile(work() + "/pid.txt");
    ASSERT_FALSE(pid_text.empty()) << mode;
    pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    // A killed child that nobody waited for would remain as a zombie and still be found by kill,
    // so this checks the reaping as well as the end.
    EXPECT_TRUE(processGone(pid)) << mode << ": engine " << pid << " still exists";
  }
}

}  // namespace
}  // namespace colloquo
