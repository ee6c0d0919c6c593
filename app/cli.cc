/*
 * Runs one command line from its words to its exit status. runCommandLine parses the words,
 * answers version and help, checks the number of positionals against the command's table row, and
 * then calls the row's run function and prints what it returned. Errors leave as exceptions, and
 * failureStatus gives the status for such a run from the raw words. usageText joins two fixed
 * pieces of text around the engine names taken from the engine table.
 */
#include "app/cli.h"

#include "colloquo_version.h"  // COLLOQUO_VERSION, made at build time

#include "app/arguments.h"
#include "app/commands.h"
#include "app/output.h"
#include "library/errors.h"
#include "transcribe/engine.h"

namespace colloquo {
namespace {

// The usage text around the --engine words, which come from the engine table.
constexpr std::string_view kUsageBeforeEngines =
    "colloquo-cli \xE2\x80\x94 private native macOS recording review\n"
    "\n"
    "  list [--limit N] [--dir <path>] [--json]\n"
    "  info <id|latest|path> [--json]\n"
    "  export-audio <id|latest|path> [--track mixed|system|mic] [--from T] [--to T] [--out <path>] [--force] [--json]\n"
    "  extract-frames <id|latest|path> [--at 00:00:05,00:01:00 | --count N | --every SECONDS] [--out-dir <dir>] [--json]\n"
    "  transcript <id|latest|path> [--lang zh-CN|en-US] [--engine ";
constexpr std::string_view kUsageAfterEngines =
    "] [--format markdown|srt|vtt] [--from T] [--to T] [--speakers <mic>,<other>] [--mic-track 0|1] [--out <path>] [--force] [--json]\n"
    "  interview-mode [--status | --on | --off]\n"
    "  search <query> [--context N] [--exact] [--json]\n"
    "\n"
    "Defaults: mixed audio; 4 frames; zh-CN; auto engine; markdown transcript; mic on track 1;\n"
    "interview-mode reports status.\n"
    "COLLOQUO_LANG=zh-CN or en-US sets the language when --lang is not given.\n"
    // 我 (me) and 面试官 / 对方 (interviewer / the other side)
    "Speakers: \xE6\x88\x91 = you (mic), "
    "\xE9\x9D\xA2\xE8\xAF\x95\xE5\xAE\x98 / \xE5\xAF\xB9\xE6\x96\xB9 = the other side (system audio);\n"
    "--speakers \"Me,Dana\" (or COLLOQUO_SPEAKERS) names them, the mic side first.\n"
    "Discovery merges recordings.json with saveDirectory, ~/Desktop and ~/Movies/Colloquo.\n"
    "--dir overrides scan folders (the recording index is still included). Scans are nonrecursive.\n"
    "Tracks: system = 0, mic = 1; mixed includes all audio tracks, with headroom for overlap.\n"
    "Caches: ~/Library/Application Support/Colloquo/{exports,frames,transcripts}/\n"
    "Existing transcripts are reused regardless of --lang/--engine (a line notes a difference);\n"
    "use --force to regenerate. --speakers renames the sides of a cached transcript.\n"
    "Apple uses 45-second slices and on-device recognition only; speech permission is requested\n"
    "only when transcribing. No microphone permission or external runtime is needed.\n"
    "Optional installed Whisper engines require local weights: COLLOQUO_MLX_MODEL\n"
    "(model directory) or COLLOQUO_WHISPER_MODEL (ggml model file). No downloads.\n"
    "search exits 0 when it finds something, 1 when not, 2 on an error; --exact: no sounds-like.\n"
    "JSON is written only to stdout; diagnostics go to stderr. Paths with spaces must be quoted.";

}  // namespace

// The text is built on the first call and kept in a static string, so the returned view stays
// valid after the call. The engine words are joined with "|" in table order, as in
// "auto|whisper|apple".
std::string_view usageText() {
  static const std::string text = [] {
    std::string words;
    for (const EngineChoiceWord& choice : kEngineChoices) {
      if (!words.empty()) words += '|';
      words += choice.text;
    }
    return std::string(kUsageBeforeEngines) + words + std::string(kUsageAfterEngines);
  }();
  return text;
}

int runCommandLine(const Locations& locations, const Services& services,
                   const std::vector<std::string>& arguments, std::ostream& out) {
  // Parsing comes before any output, so a bad word throws with nothing written, even when "--help"
  // follows it.
  const ParsedArguments args = parseArguments(arguments);
  if (args.command == kVersionWord) {
    out << "colloquo-cli " << COLLOQUO_VERSION << "\n";
    return 0;
  }
  // Help wins over a missing recording argument, but not over a parse error.
  if (isHelpWord(args.command) || args.flags.count("--help") != 0) {
    out << usageText() << "\n";
    return 0;
  }
  // The parser read the same table, so every command it returns has a row.
  const CommandRow* row = findCommand(args.command);
  if (row == nullptr) throw CLIError("Unknown command.");
  // Tested ahead of the general count to give a query its own advice about quoting. One positional
  // goes on to the next check, so the row of a query command must hold 1 in recordingArguments for
  // the command to run.
  if (row->argument == ArgumentKind::query && args.positionals.size() != 1) {
    throw CLIError(args.command +
                   " expects one query; quote a query of several words. Run --help.");
  }
  if (args.positionals.size() != row->recordingArguments) {
    throw CLIError(args.command + " expects " + std::to_string(row->recordingArguments) +
                   " recording argument(s). Run --help.");
  }
  const bool json = args.flags.count("--json") != 0;
  // The command returns its whole output before printing starts; if it throws, nothing has reached
  // out.
  CommandOutput output = row->run(Invocation{*row, locations, services, args, json});
  printCommandOutput(out, output);
  return output.status;
}

// Looks at the raw first word because parsing may be the very step that failed. An empty list or a
// word without a row, such as "bogus", gives 1.
int failureStatus(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return 1;
  const CommandRow* row = findCommand(arguments.front());
  return row == nullptr ? 1 : row->failureStatus;
}

}  // namespace colloquo
