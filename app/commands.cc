#include "app/commands.h"

#include <cmath>
#include <cstdlib>
#include <optional>

#include "app/interview_mode.h"
#include "app/list_info.h"
#include "app/search.h"
#include "export/export_audio.h"
#include "frames/extract_frames.h"
#include "library/discovery.h"
#include "library/errors.h"
#include "library/package.h"
#include "library/paths.h"
#include "library/safe_writes.h"
#include "media/probe.h"
#include "transcribe/engine.h"
#include "transcribe/markdown.h"
#include "transcribe/subtitles.h"
#include "transcribe/transcript.h"

namespace colloquo {
namespace {

// The spellings of a choice option's values and the request each stands for.
template <typename T>
struct Spelling {
  std::string_view text;
  T value;
};

constexpr Spelling<TrackChoice> kTracks[] = {
    {"mixed", TrackChoice::mixed}, {"system", TrackChoice::system}, {"mic", TrackChoice::mic}};
constexpr Spelling<TranscriptLanguage> kLanguages[] = {
    {"zh-CN", TranscriptLanguage::zhCN}, {"en-US", TranscriptLanguage::enUS}};
constexpr Spelling<TranscriptFormat> kFormats[] = {{"markdown", TranscriptFormat::markdown},
                                                   {"srt", TranscriptFormat::srt},
                                                   {"vtt", TranscriptFormat::vtt}};

// The --engine words live with the engines (kEngineChoices); these read any
// table of rows with a `text` and a `value`.
template <typename Choice, size_t N>
std::vector<std::string_view> spellings(const Choice (&choices)[N]) {
  std::vector<std::string_view> texts;
  for (const Choice& choice : choices) texts.push_back(choice.text);
  return texts;
}

// The request for a choice option: checked against the row's allowed values
// (which are these spellings), so the lookup always finds one.
template <typename Choice, size_t N>
auto choiceRequest(const Invocation& in, std::string_view option, const Choice (&choices)[N]) {
  const std::string_view text = choiceValue(in.row, option, in.args);
  for (const Choice& choice : choices) {
    if (choice.text == text) return choice.value;
  }
  throw CLIError(std::string(option) + " has no request for " + std::string(text) + ".");
}

std::optional<std::string> value(const Invocation& in, const std::string& option) {
  auto found = in.args.values.find(option);
  if (found == in.args.values.end()) return std::nullopt;
  return found->second;
}

bool flag(const Invocation& in, const std::string& name) {
  return in.args.flags.count(name) != 0;
}

const std::string& recordingArgument(const Invocation& in) { return in.args.positionals.front(); }

std::optional<std::string> location(const Invocation& in, const std::string& option) {
  std::optional<std::string> text = value(in, option);
  if (!text) return std::nullopt;
  return fileURLFromArgument(in.locations, *text);
}

// The recording the command's argument names.
Recording recordingNamed(const Invocation& in) {
  return resolveRecording(in.locations, in.services.recorderDefaults, recordingArgument(in));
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
  MediaFramework& media = in.services.media;
  Recording recording = recordingNamed(in);
  const TrackChoice track = choiceRequest(in, "--track", kTracks);
  std::optional<std::string> output = location(in, "--out");
  std::string path =
      exportAudio(in.locations, media, recording, track, output, flag(in, "--force"));
  if (!in.json) return CommandOutput::lines(displayText(path) + "\n");

  // Both probes run after the export: a failure here fails the command, but
  // the written file stays.
  AudioSourceSet sources = loadAudioSources(media, recording.url);
  MediaFacts exported = loadMedia(media, path);
  return CommandOutput::document(Json{
      {"id", recording.id},
      {"track", trackName(track)},
      {"outputPath", path},
      {"durationSeconds", exported.durationSeconds},
      {"fileSizeBytes", recordingSize(path)},
      {"isDualTrack", hasSystemAndMic(sources.sources)},
  });
}

// The --every interval: seconds, M:S or H:M:S as for --at, more than zero.
// Only decimal numbers count (readDecimal): "0x5", "inf" and "nan" are no
// interval anyone means.
double everyInterval(const std::string& text) {
  std::optional<double> seconds;
  try {
    seconds = parseTimestamp(text);
  } catch (const CLIError&) {
  }
  if (seconds && *seconds > 0) return *seconds;
  // Say what is wrong with a number that is not an interval.
  if (!seconds) seconds = readDecimal(text);
  if (seconds && *seconds <= 0) throw CLIError("--every must be more than 0 seconds.");
  if (seconds && std::isinf(*seconds)) {
    throw CLIError("--every must be a finite number of seconds.");
  }
  throw CLIError("--every must be a number of seconds, such as 30, 1:30 or 0.5.");
}

CommandOutput runExtractFrames(const Invocation& in) {
  // Conflicting options and bad times are refused before the recording is
  // looked for.
  std::optional<std::string> at = value(in, "--at");
  std::optional<std::string> every_text = value(in, "--every");
  const bool count_given = value(in, "--count").has_value();
  if (at && count_given) throw CLIError("Use either --at or --count.");
  if (at && every_text) throw CLIError("Use either --at or --every.");
  if (count_given && every_text) throw CLIError("Use either --count or --every.");
  std::optional<std::vector<double>> times;
  if (at) times = parseTimestampList(*at);
  std::optional<double> every;
  if (every_text) every = everyInterval(*every_text);
  Recording recording = recordingNamed(in);
  const int64_t count = integerOption("--count", 4, 1000, false, in.args.values);
  std::optional<std::string> output_directory = location(in, "--out-dir");

  Json frames = extractFrames(in.locations, in.services.media, recording, times, count,
                              output_directory, every);
  if (in.json) return CommandOutput::document(std::move(frames));
  std::string text;
  for (const Json& frame : frames) {
    auto path = frame.find("path");
    text += displayText(plainText(path == frame.end() ? Json() : *path)) + "\n";
  }
  return CommandOutput::lines(text);
}

CommandOutput runTranscript(const Invocation& in) {
  // The recording is resolved before the language and engine are checked.
  Recording recording = recordingNamed(in);
  const TranscriptLanguage language = choiceRequest(in, "--lang", kLanguages);
  const EngineChoice engine = choiceRequest(in, "--engine", kEngineChoices);
  const TranscriptFormat format = choiceRequest(in, "--format", kFormats);
  // A file named with --out is checked before anything is transcribed.
  std::optional<std::string> output = location(in, "--out");
  if (output) checkTranscriptOutput(recording, *output, format);
  MediaFramework& media = in.services.media;
  TranscriptResult result = transcribeRecording(in.locations, media, in.services.speech, recording,
                                                language, engine, flag(in, "--force"));

  // Subtitles are made from the transcript's own segments; cues end at the
  // recording's end, which the Markdown gives only to the second.
  std::string text = result.markdown;
  if (format != TranscriptFormat::markdown) {
    const double duration = loadAudioSources(media, recording.url).durationSeconds;
    text = renderSubtitles(readTranscriptSegments(result.markdown), duration, format);
  }
  if (output) writePrivateFile(text, *output);
  // A cached transcript may have been edited by hand, and paths hold what the
  // user's folders hold: nothing of either drives the terminal.
  if (!in.json) {
    if (output) return CommandOutput::lines(displayText(*output) + "\n");
    if (format != TranscriptFormat::markdown) return CommandOutput::lines(displayLines(text));
    return CommandOutput::lines(displayText(result.transcriptURL) + "\n\n" +
                                displayLines(result.markdown) + "\n");
  }
  Json object{
      {"id", recording.id},
      {"transcriptPath", result.transcriptURL},
      {"markdown", result.markdown},
      {"cached", result.cached},
  };
  if (format != TranscriptFormat::markdown) {
    object["format"] = formatExtension(format);
    if (!output) object["subtitles"] = text;
  }
  if (output) object["outputPath"] = *output;
  return CommandOutput::document(std::move(object));
}

CommandOutput runSearch(const Invocation& in) {
  std::vector<SearchHit> hits =
      searchTranscripts(in.locations, in.services.recorderDefaults, in.args.positionals.front());
  if (in.json) return CommandOutput::document(searchHitsJson(hits));
  return CommandOutput::lines(searchHitsText(hits));
}

CommandOutput runInterviewMode(const Invocation& in) {
  return CommandOutput::lines(interviewModeCommand(in.services.recorderDefaults, in.args.flags));
}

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

const std::vector<CommandRow>& commandTable() {
  static const std::vector<CommandRow> table = {
      {"list", 0, {{"--limit", {}, ""}, {"--dir", {}, ""}}, {"--json"}, {}, runList},
      {"info", 1, {}, {"--json"}, {}, runInfo},
      {"export-audio",
       1,
       {{"--track", spellings(kTracks), "mixed"}, {"--out", {}, ""}},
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
        {"--out", {}, ""}},
       {"--force", "--json"},
       {},
       runTranscript},
      {"interview-mode", 0, {}, {"--status", "--on", "--off"}, {"--status", "--on", "--off"},
       runInterviewMode},
      {"search", 1, {}, {"--json"}, {}, runSearch, ArgumentKind::query},
  };
  return table;
}

const CommandRow* findCommand(std::string_view name) {
  for (const CommandRow& row : commandTable()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

const ValueOption* findValueOption(const CommandRow& row, std::string_view name) {
  for (const ValueOption& option : row.valueOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::string_view choiceValue(const CommandRow& row, std::string_view option,
                             const ParsedArguments& args) {
  const ValueOption* entry = findValueOption(row, option);
  if (entry == nullptr) throw CLIError("Unknown option for " + std::string(row.name) + ": " +
                                       std::string(option));
  auto given = args.values.find(std::string(option));
  std::string_view text =
      given == args.values.end() ? entry->defaultValue : std::string_view(given->second);
  const char* variable = given == args.values.end() && !entry->environment.empty()
                             ? std::getenv(std::string(entry->environment).c_str())
                             : nullptr;
  if (variable != nullptr && variable[0] != '\0') {
    for (std::string_view allowed : entry->allowed) {
      if (allowed == variable) return allowed;
    }
    writeStderrLine("Ignoring " + std::string(entry->environment) + "=" + variable +
                    ": it must be " + alternatives(entry->allowed) + "; using " +
                    std::string(entry->defaultValue) + ".");
  }
  for (std::string_view allowed : entry->allowed) {
    if (allowed == text) return allowed;
  }
  throw CLIError(std::string(option) + " must be " + alternatives(entry->allowed) + ".");
}

}  // namespace colloquo
