#include "app/cli.h"

#include <optional>

#include "app/arguments.h"
#include "app/interview_mode.h"
#include "app/list_info.h"
#include "app/output.h"
#include "export/export_audio.h"
#include "frames/extract_frames.h"
#include "library/discovery.h"
#include "library/errors.h"
#include "library/storage.h"
#include "media/probe.h"
#include "media/summary.h"
#include "transcribe/transcript.h"

namespace colloquo {
namespace {

constexpr std::string_view kUsageText =
    "colloquo-cli \xE2\x80\x94 private native macOS recording review\n"
    "\n"
    "  list [--limit N] [--dir <path>] [--json]\n"
    "  info <id|latest|path> [--json]\n"
    "  export-audio <id|latest|path> [--track mixed|system|mic] [--out <path>] [--force] [--json]\n"
    "  extract-frames <id|latest|path> [--at 00:00:05,00:01:00 | --count N] [--out-dir <dir>] [--json]\n"
    "  transcript <id|latest|path> [--lang zh-CN|en-US] [--engine auto|whisper|apple] [--force] [--json]\n"
    "  interview-mode [--status | --on | --off]\n"
    "\n"
    "Defaults: mixed audio; 4 frames; zh-CN; auto engine; interview-mode reports status.\n"
    "Discovery merges recordings.json with saveDirectory, ~/Desktop and ~/Movies/Colloquo.\n"
    "--dir overrides scan folders (the recording index is still included). Scans are nonrecursive.\n"
    "Tracks: system = 0, mic = 1; mixed includes all audio tracks, with headroom for overlap.\n"
    "Caches: ~/Library/Application Support/Colloquo/{exports,frames,transcripts}/\n"
    "Existing transcripts are reused regardless of --lang/--engine; use --force to regenerate.\n"
    "Apple uses 45-second slices and on-device recognition only; speech permission is requested\n"
    "only when transcribing. No microphone permission or external runtime is needed.\n"
    "Optional installed Whisper engines require local weights: COLLOQUO_MLX_MODEL\n"
    "(model directory) or COLLOQUO_WHISPER_MODEL (ggml model file). No downloads.\n"
    "JSON is written only to stdout; diagnostics go to stderr. Paths with spaces must be quoted.";

// What a command handler is given.
struct Invocation {
  const Context& ctx;
  const ParsedArguments& args;
  bool json;

  std::optional<std::string> value(const std::string& option) const {
    auto found = args.values.find(option);
    if (found == args.values.end()) return std::nullopt;
    return found->second;
  }
  bool flag(const std::string& name) const { return args.flags.count(name) != 0; }
  const std::string& recordingArgument() const { return args.positionals.front(); }
  std::optional<std::string> location(const std::string& option) const {
    std::optional<std::string> text = value(option);
    if (!text) return std::nullopt;
    return fileURLFromArgument(ctx, *text);
  }
};

MediaFramework& media(const Context& ctx) {
  if (ctx.media == nullptr) throw CLIError("No media framework is available.");
  return *ctx.media;
}

CommandOutput runList(const Invocation& in) {
  return listCommand(in.ctx, in.args.values, in.json);
}

CommandOutput runInfo(const Invocation& in) {
  return infoCommand(in.ctx, in.recordingArgument(), in.json);
}

CommandOutput runExportAudio(const Invocation& in) {
  Recording recording = resolveRecording(in.ctx, in.recordingArgument());
  const std::string track = in.value("--track").value_or("mixed");
  std::optional<std::string> output = in.location("--out");
  std::string path = exportAudio(in.ctx, recording, track, output, in.flag("--force"));
  if (!in.json) return CommandOutput::lines(path + "\n");

  // Both probes run after the export: a failure here fails the command, but
  // the written file stays.
  AudioSourceSet sources = loadAudioSources(media(in.ctx), recording.url);
  MediaFacts exported = loadMedia(media(in.ctx), path);
  return CommandOutput::document(Json{
      {"id", recording.id},
      {"track", track},
      {"outputPath", path},
      {"durationSeconds", exported.durationSeconds},
      {"fileSizeBytes", recordingSize(path)},
      {"isDualTrack", hasSystemAndMic(sources.sources)},
  });
}

CommandOutput runExtractFrames(const Invocation& in) {
  // Conflicting options and bad times are refused before the recording is
  // looked for.
  std::optional<std::string> at = in.value("--at");
  if (at && in.value("--count")) throw CLIError("Use either --at or --count.");
  std::optional<std::vector<double>> times;
  if (at) times = parseTimestampList(*at);
  Recording recording = resolveRecording(in.ctx, in.recordingArgument());
  const int64_t count = integerOption("--count", 4, 1000, false, in.args.values);
  std::optional<std::string> output_directory = in.location("--out-dir");

  Json frames = extractFrames(in.ctx, recording, times, count, output_directory);
  if (in.json) return CommandOutput::document(std::move(frames));
  std::string text;
  for (const Json& frame : frames) {
    auto path = frame.find("path");
    text += plainText(path == frame.end() ? Json() : *path) + "\n";
  }
  return CommandOutput::lines(text);
}

CommandOutput runTranscript(const Invocation& in) {
  Recording recording = resolveRecording(in.ctx, in.recordingArgument());
  const std::string language = in.value("--lang").value_or("zh-CN");
  const std::string engine = in.value("--engine").value_or("auto");
  TranscriptResult result =
      transcribeRecording(in.ctx, recording, language, engine, in.flag("--force"));
  if (!in.json) {
    return CommandOutput::lines(result.transcriptURL + "\n\n" + result.markdown + "\n");
  }
  return CommandOutput::document(Json{
      {"id", recording.id},
      {"transcriptPath", result.transcriptURL},
      {"markdown", result.markdown},
      {"cached", result.cached},
  });
}

CommandOutput runInterviewMode(const Invocation& in) {
  if (in.ctx.recorderDefaults == nullptr) {
    throw CLIError("The recorder's preferences are not available.");
  }
  return CommandOutput::lines(interviewModeCommand(*in.ctx.recorderDefaults, in.args.flags));
}

using CommandHandler = CommandOutput (*)(const Invocation&);

struct CommandEntry {
  std::string_view name;
  size_t recordingArguments;  // positionals the command needs, exactly
  CommandHandler run;
};

constexpr CommandEntry kCommands[] = {
    {"list", 0, runList},
    {"info", 1, runInfo},
    {"export-audio", 1, runExportAudio},
    {"extract-frames", 1, runExtractFrames},
    {"transcript", 1, runTranscript},
    {"interview-mode", 0, runInterviewMode},
};

const CommandEntry* findCommand(const std::string& name) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string_view usageText() { return kUsageText; }

void runCommandLine(const Context& ctx, const std::vector<std::string>& arguments,
                    std::ostream& out) {
  const ParsedArguments args = parseArguments(arguments);
  // Help wins over a missing recording argument, but not over a parse error.
  if (isHelpWord(args.command) || args.flags.count("--help") != 0) {
    out << kUsageText << "\n";
    return;
  }
  const CommandEntry* entry = findCommand(args.command);
  if (entry == nullptr) throw CLIError("Unknown command.");
  if (args.positionals.size() != entry->recordingArguments) {
    throw CLIError(args.command + " expects " + std::to_string(entry->recordingArguments) +
                   " recording argument(s). Run --help.");
  }
  const bool json = args.flags.count("--json") != 0;
  CommandOutput output = entry->run(Invocation{ctx, args, json});
  printCommandOutput(out, output);
}

}  // namespace colloquo
