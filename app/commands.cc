/*
 * Maps command names to the functions that run them. A row found through findCommand carries the
 * option names, the allowed values with their defaults, and the run function. The run function
 * receives an Invocation holding the row and the parsed arguments, builds typed requests from
 * them, hands the work to the library, and returns text lines or a JSON document. Choice options
 * take one path: spellings fills the row's allowed list from a table, choiceValue picks the text
 * to use, and choiceRequest maps that text back through the same table.
 */
#include "app/commands.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "app/interview_mode.h"
#include "app/list_info.h"
#include "app/search.h"
#include "export/export_audio.h"
#include "frames/extract_frames.h"
#include "library/allocator.h"
#include "library/clock.h"
#include "library/discovery.h"
#include "library/errors.h"
#include "library/paths.h"
#include "media/probe.h"
#include "transcribe/engine.h"
#include "transcribe/speakers.h"
#include "transcribe/subtitles.h"
#include "transcribe/transcript.h"

namespace colloquo {
namespace {

// The spellings of a choice option's values and the request each stands for.
template <typename T>
struct Spelling {
  // Views a string literal in the tables below, so the copies held by the command table stay valid
  // for the whole run.
  std::string_view text;
  T value;
};

constexpr Spelling<TrackChoice> kTracks[] = {
    {"mixed", TrackChoice::mixed}, {"system", TrackChoice::system}, {"mic", TrackChoice::mic}};
constexpr Spelling<TranscriptLanguage> kLanguages[] = {
    {"zh-CN", TranscriptLanguage::zhCN}, {"en-US", TranscriptLanguage::enUS}};
// The text is matched as it stands and never parsed as a number, so "01" is refused rather than
// read as 1.
constexpr Spelling<size_t> kMicTracks[] = {{"0", 0}, {"1", 1}};
constexpr Spelling<TranscriptFormat> kFormats[] = {{"markdown", TranscriptFormat::markdown},
                                                   {"srt", TranscriptFormat::srt},
                                                   {"vtt", TranscriptFormat::vtt}};

// The --engine words live with the engines (kEngineChoices); these read any
// table of rows with a `text` and a `value`.
template <typename Choice, size_t N>
std::vector<std::string_view> spellings(const Choice (&choices)[N]) {
  // Row order is kept, and it is also the order in which alternatives lists the values in an error
  // message.
  std::vector<std::string_view> texts;
  for (const Choice& choice : choices) texts.push_back(choice.text);
  return texts;
}

// The request for a choice option: checked against the row's allowed values
// (which are these spellings), so the lookup always finds one.
template <typename Choice, size_t N>
auto choiceRequest(const Invocation& in, std::string_view option, const Choice (&choices)[N]) {
  // The text returned is one of the row's allowed spellings, wherever the choice came from: the
  // command line, the environment or the default.
  const std::string_view text = choiceValue(in.row, option, in.args);
  for (const Choice& choice : choices) {
    if (choice.text == text) return choice.value;
  }
  // Reached only when the row's allowed list was built from a different table than the one passed
  // in, so a run function and its row must name the same table.
  throw CLIError(std::string(option) + " has no request for " + std::string(text) + ".");
}

// Reports only what was typed: the row's default and environment variable are not consulted, so
// nullopt means the option was absent. Use choiceRequest where those fallbacks should apply.
std::optional<std::string> value(const Invocation& in, const std::string& option) {
  auto found = in.args.values.find(option);
  if (found == in.args.values.end()) return std::nullopt;
  return found->second;
}

bool flag(const Invocation& in, const std::string& name) {
  return in.args.flags.count(name) != 0;
}

// front() is undefined on an empty list, so this may be called only by commands that take a
// positional argument; the rows of its callers carry 1 where list and interview-mode carry 0.
const std::string& recordingArgument(const Invocation& in) { return in.args.positionals.front(); }

std::optional<std::string> location(const Invocation& in, const std::string& option) {
  std::optional<std::string> text = value(in, option);
  if (!text) return std::nullopt;
  return fileURLFromArgument(in.locations, *text);
}

// The recording the command's argument names.
Recording recordingNamed(const Invocation& in) {
  return resolveRecording(in.locations, in.services.recorderDefaults, recordingArgument(in),
                          containerDateReader(in.services.media));
}

CommandOutput runList(const Invocation& in) {
  return listCommand(in.locations, in.services.recorderDefaults, in.services.media, in.args.values,
                     in.json);
}

CommandOutput runInfo(const Invocation& in) {
  return infoCommand(in.locations, in.services.recorderDefaults, in.services.media,
                     recordingArgument(in), in.json);
}

CommandOutput runExportAudio(const Invocation& in) {
  // Before the export starts its workers.
  mapLargeBlocksOnTheirOwn();
  // Resolved before the options below are read, so a recording that can't be resolved is reported
  // ahead of a bad --track.
  Recording recording = recordingNamed(in);
  const TrackChoice track = choiceRequest(in, "--track", kTracks);
  const std::optional<PartRequest> part = parsePart(value(in, "--from"), value(in, "--to"));
  std::optional<std::string> output = location(in, "--out");
  std::string path = exportAudio(in.locations, in.services.media, recording, track, output,
                                 flag(in, "--force"), part);
  if (!in.json) return CommandOutput::lines(displayText(path) + "\n");
  return CommandOutput::document(exportedAudioDocument(in.services.media, recording, track, path));
}

CommandOutput runExtractFrames(const Invocation& in) {
  // Only the presence of --count matters at this point; its number is read further down by
  // integerOption.
  FrameTimesRequest request =
      frameTimesRequest(value(in, "--at"), value(in, "--every"), value(in, "--count").has_value());
  Recording recording = recordingNamed(in);
  const int64_t count = integerOption("--count", 4, 1000, false, in.args.values);
  std::optional<std::string> output_directory = location(in, "--out-dir");

  Json frames = extractFrames(in.locations, in.services.media, recording, request.times, count,
                              output_directory, request.every);
  // The frames are moved out only on the branch that returns, so the text output below still has
  // them to read.
  if (in.json) return CommandOutput::document(std::move(frames));
  return CommandOutput::lines(framePathLines(frames));
}

CommandOutput runTranscript(const Invocation& in) {
  // The recording is resolved before the language and engine are checked.
  Recording recording = recordingNamed(in);
  TranscriptRequest request;
  request.language = choiceRequest(in, "--lang", kLanguages);
  request.engine = choiceRequest(in, "--engine", kEngineChoices);
  request.format = choiceRequest(in, "--format", kFormats);
  // choiceRequest yields a language even when none was typed, so this records separately whether
  // --lang was on the command line. With COLLOQUO_LANG=en-US and no --lang, the language is enUS
  // and this stays false.
  request.languageGiven = value(in, "--lang").has_value();
  request.engineGiven = value(in, "--engine").has_value();
  // Names given for the run also rename a cached transcript; standing names
  // only name the sides of a transcript made now.
  if (std::optional<std::string> names = value(in, "--speakers")) {
    // Typed names replace the environment's names entirely; the two are never merged.
    request.speakers = parseSpeakerNames(*names);
    request.renameCached = true;
  } else {
    request.speakers = speakerNamesFromEnvironment();
  }
  // Set only when typed. Otherwise micTrack keeps the state TranscriptRequest gives it, and the
  // row's default of "1" is not copied in here.
  if (value(in, "--mic-track")) request.micTrack = choiceRequest(in, "--mic-track", kMicTracks);
  request.part = parsePart(value(in, "--from"), value(in, "--to"));
  request.output = location(in, "--out");
  request.force = flag(in, "--force");
  request.onDevice.onePass = flag(in, "--one-pass");
  request.onDevice.notes = location(in, "--notes");
  TranscriptProduct product =
      transcriptCommand(in.locations, in.services.media, in.services.speech, recording, request);
  if (in.json) return CommandOutput::document(transcriptDocument(recording, request, product));
  return CommandOutput::lines(transcriptLines(request, product));
}

CommandOutput runSearch(const Invocation& in) {
  return searchCommand(in.locations, in.services, in.args, in.json);
}

CommandOutput runInterviewMode(const Invocation& in) {
  return CommandOutput::lines(interviewModeCommand(in.services.recorderDefaults, in.args.flags));
}

// Joins the values for a message. Two values give "zh-CN or en-US"; three give "mixed, system, or
// mic", since the last one gets both the comma and "or ". A single value stands alone, and an
// empty list gives empty text.
std::string alternatives(const std::vector<std::string_view>& allowed) {
  std::string text;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) text += allowed.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == allowed.size()) text += "or ";
    text += allowed[i];
  }
  return text;
}

}  // namespace

// The table is built on the first call and lives until the program exits, so the row pointers from
// findCommand stay valid. Rows are filled by position, so a new field in CommandRow must keep this
// order. Options with an empty allowed list take free text and must be read with value or
// location, because choiceValue would reject whatever they hold.
const std::vector<CommandRow>& commandTable() {
  static const std::vector<CommandRow> table = {
      {"list", 0, {{"--limit", {}, ""}, {"--dir", {}, ""}}, {"--json"}, {}, runList},
      {"info", 1, {}, {"--json"}, {}, runInfo},
      {"export-audio",
       1,
       {{"--track", spellings(kTracks), "mixed"},
        {"--from", {}, ""},
        {"--to", {}, ""},
        {"--out", {}, ""}},
       {"--force", "--json"},
       {},
       runExportAudio},
      {"extract-frames",
       1,
       {{"--at", {}, ""}, {"--count", {}, ""}, {"--every", {}, ""}, {"--out-dir", {}, ""}},
       {"--json"},
       {"--at", "--count", "--every"},
       runExtractFrames},
      {"transcript",
       1,
       {{"--lang", spellings(kLanguages), "zh-CN", "COLLOQUO_LANG"},
        {"--engine", spellings(kEngineChoices), "auto"},
        {"--format", spellings(kFormats), "markdown"},
        {"--from", {}, ""},
        {"--to", {}, ""},
        {"--speakers", {}, ""},
        {"--mic-track", spellings(kMicTracks), "1"},
        {"--out", {}, ""},
        {"--notes", {}, ""}},
       {"--force", "--json", "--one-pass"},
       {},
       runTranscript},
      {"interview-mode", 0, {}, {"--status", "--on", "--off"}, {"--status", "--on", "--off"},
       runInterviewMode},
      {"search", 1, {{"--context", {}, ""}, {"--audio", {}, ""}}, {"--exact", "--json"}, {},
       runSearch,
       ArgumentKind::query, kSearchFailed},
  };
  return table;
}

// Names must match exactly, including case; nullptr means there is no such command.
const CommandRow* findCommand(std::string_view name) {
  for (const CommandRow& row : commandTable()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Finds only options that take a value. Flags such as --json sit in a separate list of the row and
// give nullptr here.
const ValueOption* findValueOption(const CommandRow& row, std::string_view name) {
  for (const ValueOption& option : row.valueOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// A typed value wins over the environment variable, which wins over the row's default. A bad typed
// value is an error, while a bad variable only warns: --lang fr-FR throws "--lang must be zh-CN or
// en-US.", but COLLOQUO_LANG=fr-FR without --lang prints a notice and returns "zh-CN". The result
// views the row's own list, not args, so it outlives the parsed arguments.
std::string_view choiceValue(const CommandRow& row, std::string_view option,
                             const ParsedArguments& args) {
  const ValueOption* entry = findValueOption(row, option);
  if (entry == nullptr) throw CLIError("Unknown option for " + std::string(row.name) + ": " +
                                       std::string(option));
  auto given = args.values.find(std::string(option));
  std::string_view text =
      given == args.values.end() ? entry->defaultValue : std::string_view(given->second);
  // Read only when the option was not typed, so a bad variable causes no notice when the command
  // line already decides. The name is copied into a std::string because getenv needs a terminated
  // string, which a view doesn't promise.
  const char* variable = given == args.values.end() && !entry->environment.empty()
                             ? std::getenv(std::string(entry->environment).c_str())
                             : nullptr;
  // A variable set to empty text counts as unset and draws no notice.
  if (variable != nullptr && variable[0] != '\0') {
    for (std::string_view allowed : entry->allowed) {
      if (allowed == variable) return allowed;
    }
    // After this notice control falls through to the check below, where text already holds the
    // default.
    writeStderrLine("Ignoring " + std::string(entry->environment) + "=" + variable +
                    ": it must be " + alternatives(entry->allowed) + "; using " +
                    std::string(entry->defaultValue) + ".");
  }
  // The default passes through the same check as a typed value, so a row whose default is missing
  // from its allowed list would throw even when the user typed nothing.
  for (std::string_view allowed : entry->allowed) {
    if (allowed == text) return allowed;
  }
  throw CLIError(std::string(option) + " must be " + alternatives(entry->allowed) + ".");
}

}  // namespace colloquo
