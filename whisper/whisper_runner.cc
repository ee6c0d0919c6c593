/*
 * Turns one recording into transcript segments by running an installed Whisper engine as a child
 * process. runWhisper converts the input to a WAV and hands it to runWhisperOnWAV, which builds
 * the command line, starts the child with its output going to a log, polls until the child ends,
 * is stopped or runs out of time, and then reads the JSON it left. The WAV, the JSON and
 * whisper-cli's output prefix share one base name, so their paths are derived from each other.
 * Failures leave as exceptions; nothing is retried.
 */
#include "whisper/whisper_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/paths.h"
#include "library/subprocess.h"
#include "library/utf8.h"
#include "library/uuid.h"
#include "whisper/wav_writer.h"
#include "whisper/whisper_output.h"

extern char** environ;

namespace colloquo {

// Python started with -c puts "-c" itself in sys.argv[0], so the arguments whisperCommand appends
// after the script are 1 to 4: WAV, model, language, JSON path. That order must change in both
// places together. Dividing by 32768 maps 16-bit samples to -1.0 up to just below 1.0.
const char* const kMLXWhisperScript =
    "import json, sys, wave\n"
    "import numpy as np\n"
    "import mlx_whisper\n"
    "with wave.open(sys.argv[1], \"rb\") as f:\n"
    "    assert f.getnchannels() == 1 and f.getframerate() == 16000 and f.getsampwidth() == 2\n"
    "    audio = np.frombuffer(f.readframes(f.getnframes()), dtype=\"<i2\").astype(np.float32) / "
    "32768.0\n"
    "result = mlx_whisper.transcribe(audio, path_or_hf_repo=sys.argv[2], language=sys.argv[3], "
    "verbose=False)\n"
    "with open(sys.argv[4], \"w\", encoding=\"utf-8\") as f:\n"
    "    json.dump(result, f, ensure_ascii=False)";

namespace {

// Only this much of the mlx_whisper script is read to find its interpreter.
constexpr size_t kShebangReadLimit = 1024;
constexpr const char* kOfflineVariables[] = {"HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE"};

// Returns at most the first 1024 bytes. One read may deliver less than asked for, so the loop goes
// on until the buffer is full or read returns 0 at the end of the file.
std::string readScriptHead(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw errnoError(path, errno);
  std::string head(kShebangReadLimit, '\0');
  size_t filled = 0;
  while (filled < head.size()) {
    ssize_t n = ::read(fd.get(), head.data() + filled, head.size() - filled);
    if (n < 0) {
      // A signal arriving before any data came is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      throw errnoError(path, errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  head.resize(filled);
  return head;
}

// Runs of blanks count as one separator, so no empty words come out. The carriage return is among
// them, which takes it off the last word of a CRLF line.
std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  const char* blanks = " \t\r\v\f";
  while (i < line.size()) {
    size_t begin = line.find_first_not_of(blanks, i);
    if (begin == std::string::npos) break;
    size_t end = line.find_first_of(blanks, begin);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(begin, end - begin));
    i = end;
  }
  return words;
}

// The interpreter command of the mlx_whisper script: its shebang's words.
std::vector<std::string> interpreterWords(const std::string& script_path) {
  std::string text = repairUTF8(readScriptHead(script_path));
  std::string first_line;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    // Empty lines are skipped, but a line of spaces is not empty: it becomes the first line and
    // then fails the "#!" test.
    if (end > begin) {
      first_line = text.substr(begin, end - begin);
      break;
    }
    begin = end + 1;
  }
  if (first_line.compare(0, 2, "#!") != 0) {
    throw CLIError("mlx_whisper has no Python shebang; use whisper-cli or --engine apple.");
  }
  std::vector<std::string> words = splitWords(first_line.substr(2));
  bool names_python = false;
  // One match in any word is enough, so "/usr/bin/env python3" passes through its second word. The
  // match is case-sensitive. It also guarantees that the returned list is not empty, which
  // whisperCommand relies on.
  for (const std::string& word : words) {
    if (word.find("python") != std::string::npos) names_python = true;
  }
  if (!names_python) {
    throw CLIError(
        "Cannot identify mlx_whisper's installed Python interpreter; use --engine apple.");
  }
  return words;
}

// Copies this process's environment without the offline variables and then adds each once as "=1",
// so an inherited "HF_HUB_OFFLINE=0" can't remain beside the new entry.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    bool replaced = false;
    for (const char* name : kOfflineVariables) {
      // Comparing up to and including the "=" keeps variables whose names merely begin the same
      // way.
      if (text.compare(0, std::char_traits<char>::length(name) + 1, std::string(name) + "=") == 0)
        replaced = true;
    }
    if (!replaced) env.push_back(std::move(text));
  }
  for (const char* name : kOfflineVariables) env.push_back(std::string(name) + "=1");
  return env;
}

// An empty extension removes the present one and its dot: "/w d/input-A.json" becomes "/w
// d/input-A". A path without an extension gets the new one appended.
std::string replaceExtension(const std::string& path, const std::string& extension) {
  if (pathExtension(path).empty()) return extension.empty() ? path : path + "." + extension;
  std::string base = path.substr(0, path.size() - pathExtension(path).size() - 1);
  return extension.empty() ? base : base + "." + extension;
}

}  // namespace

std::string whisperLanguage(const std::string& language) {
  return language == "zh-CN" ? "zh" : "en";
}

WhisperCommand whisperCommand(const WhisperProgram& engine, const std::string& wav_path,
                              const std::string& json_path,
                              const std::string& engine_language, int threads) {
  if (!engine.executable || !engine.model) {
    throw CLIError(engine.name + " is missing its executable or model. Try --engine apple.");
  }
  WhisperCommand command;
  if (engine.name == "mlx_whisper") {
    std::vector<std::string> words = interpreterWords(*engine.executable);
    // The first shebang word is the program to start; the others stay in front of -c as the
    // interpreter's own options.
    command.executable = words.front();
    command.arguments.assign(words.begin() + 1, words.end());
    for (const std::string& argument :
         {std::string("-c"), std::string(kMLXWhisperScript), wav_path, *engine.model,
          engine_language, json_path}) {
      command.arguments.push_back(argument);
    }
  } else {
    command.executable = *engine.executable;
    // whisper-cli adds ".json" to the -of prefix itself, so it gets json_path without the
    // extension; otherwise the result would not be where runWhisperOnWAV looks for it.
    command.arguments = {"-m", *engine.model, "-f", wav_path, "-l", engine_language,
                         "-oj", "-of", replaceExtension(json_path, "")};
    if (threads > 0) {
      command.arguments.push_back("-t");
      command.arguments.push_back(std::to_string(threads));
    }
  }
  return command;
}

std::vector<Segment> runWhisper(MediaFramework& media, const std::string& input,
                                const WhisperProgram& engine, const std::string& language,
                                const std::string& work_directory, const WhisperLimits& limits,
                                const std::function<void()>& on_poll) {
  std::string wav = appendPath(work_directory, "input-" + newUUIDString() + ".wav");
  const double audio_seconds = convertToWAV(media, input, wav);
  WhisperRun run;
  run.limits = limits;
  run.onPoll = on_poll;
  return runWhisperOnWAV(engine, wav, audio_seconds, language, work_directory, run);
}

std::vector<Segment> runWhisperOnWAV(const WhisperProgram& engine, const std::string& wav,
                                     double audio_seconds, const std::string& language,
                                     const std::string& work_directory, const WhisperRun& run) {
  std::string json = replaceExtension(wav, "json");

  WhisperCommand command =
      whisperCommand(engine, wav, json, whisperLanguage(language), run.threads);
  std::vector<std::string> argv = {command.executable};
  argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());

  std::string log_path = appendPath(work_directory, "whisper-" + newUUIDString() + ".log");
  // The mode given to open is narrowed by the umask and ignored for a file that exists; the fchmod
  // sets exactly 0600 in either case.
  FileDescriptor log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (log.get() < 0) throw errnoError(log_path, errno);
  ::fchmod(log.get(), 0600);

  SubprocessSpec spec;
  spec.argv = std::move(argv);
  spec.environment = childEnvironment();
  spec.workingDirectory = work_directory;
  // With a file instead of a pipe, the engine can't block on output that nobody reads while this
  // thread waits.
  spec.outputFd = log.get();
  Subprocess child(spec);

  const WhisperLimits& limits = run.limits;
  // The time limit counts the time this process runs: the engine is
  // stopped with it (Ctrl-Z), so a poll far longer than asked for counts as
  // one poll and a second.
  const double longest_poll = limits.pollSeconds + 1;
  double elapsed = 0;
  auto polled = std::chrono::steady_clock::now();
  // The engine's end is noticed at once; a stop or the time limit within a poll.
  std::optional<int> status = child.poll();
  // The stop flag is looked at before each wait, so a stop takes effect after at most about one
  // poll. An engine that has already ended skips the loop, even if a stop was asked for.
  while (!status && elapsed < limits.timeLimitSeconds) {
    if (run.stop != nullptr && run.stop->load()) {
      child.terminate(limits.terminateGraceSeconds, limits.pollSeconds);
      throw WhisperStopped();
    }
    if (run.onPoll) run.onPoll();
    status = child.waitFor(limits.pollSeconds);
    const auto now = std::chrono::steady_clock::now();
    // With a poll of 0.1 s, a wait that took ten minutes adds 1.1 s to elapsed, not 600 s.
    elapsed += std::min(std::chrono::duration<double>(now - polled).count(), longest_poll);
    polled = now;
  }
  if (!status) {
    child.terminate(limits.terminateGraceSeconds, limits.pollSeconds);
    throw CLIError("Whisper exceeded the two-hour time limit.");
  }

  // Status 0 without a JSON file is a failure too and falls through to the last throw, whose
  // message then says "status 0". An unreadable JSON file throws from readWhisperOutput instead.
  if (*status == 0 && fileExists(json)) {
    // No segment starts after the audio the engine was given; an engine that
    // says otherwise (1e308 ms, say) is held to the audio's end.
    std::vector<Segment> segments = readWhisperOutput(json, engine.name);
    for (Segment& segment : segments) {
      segment.seconds = std::min(segment.seconds, audio_seconds);
      // An end is never before its start nor after the audio.
      if (segment.end) {
        // The start is already clamped here, so it can serve as the lower bound. For 2 s of audio,
        // start 1.8 and end 1.5 give end 1.8; start 1.8 and end 9 give end 2.
        segment.end = std::max(segment.seconds, std::min(*segment.end, audio_seconds));
      }
    }
    return segments;
  }
  throw CLIError(engine.name + " failed (status " + std::to_string(*status) +
                 "); verify its local model and runtime. Try --engine apple.");
}

}  // namespace colloquo
