// How results are written: JSON documents, the plain-text form of values in
// tables and key/value lines, and text from outside made safe to show.
// Everything but printJSON returns text; only the dispatcher writes standard
// output.
#ifndef COLLOQUO_APP_OUTPUT_H_
#define COLLOQUO_APP_OUTPUT_H_

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "library/clock.h"  // formatClock, realText
#include "library/json.h"

namespace colloquo {

// The JSON document for `value` (a map or a list) exactly as it goes to
// standard output: pretty printed, keys sorted, "/" unescaped, then one line
// feed.
std::string jsonDocument(const Json& value);

// Writes jsonDocument(value) to `out` (standard output in the tool).
void printJSON(std::ostream& out, const Json& value);

// What a command hands back for printing once its work is done: a JSON value
// (written by printJSON) or text written exactly as it stands, line feeds
// included, and the exit status of a command that ran to its end (search
// ends with 1 when it found nothing).
struct CommandOutput {
  std::optional<Json> json;
  std::string text;
  int status = 0;

  static CommandOutput document(Json value) { return {std::move(value), {}, 0}; }
  static CommandOutput lines(std::string text) { return {std::nullopt, std::move(text), 0}; }
};

void printCommandOutput(std::ostream& out, const CommandOutput& output);

// The text form of a value: text unquoted, integers in decimal, reals in the
// shortest form that reads back to the same double with ".0" kept on whole
// numbers ("60.0"), "true"/"false", "<null>", maps as ["key": value, ...]
// ("[:]" when empty) and lists as [value, ...], text inside them quoted.
std::string plainText(const Json& value);

// One field of human-readable output that holds text from outside (a file
// name, a path, an id or a date from the recorder's index, transcript text):
// every control character and invalid UTF-8 byte escaped (\t, \n, \x1B,
// \u0085, ...), so that the field stays on its line and cannot drive the
// terminal. Ordinary text comes back unchanged. JSON output never goes
// through this: the JSON writer escapes on its own. Rooms below app/ use
// escapeControlCharacters (library/utf8.h), which this is.
std::string displayText(std::string_view text);

// The same for a whole text of several lines (a Markdown transcript,
// subtitles): its line feeds are kept, every other control is escaped.
std::string displayLines(std::string_view text);

}  // namespace colloquo

#endif  // COLLOQUO_APP_OUTPUT_H_
