// Speaker names from the command line and the environment.
#include "transcribe/speakers.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "library/errors.h"
#include "library/utf8.h"
#include "transcribe/text_lines.h"

namespace colloquo {
namespace {

constexpr const char* kSpeakersVariable = "COLLOQUO_SPEAKERS";

// Drops only U+0020 at both ends and keeps inner spaces, so "  Ann Lee " gives "Ann Lee". The
// result is a view into `text` and lives no longer than it.
std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// C0, DEL and C1 (U+0080-U+009F, two bytes in UTF-8).
bool holdsControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // 0xC2 leads U+0080 to U+00BF, so the second byte decides: C2 85 is a control, C2 A0 is not.
    // It needs no lower bound because problemWith has already established valid UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

// Why `text` names no two speakers, or nothing when it does (then `names`
// holds them). The reason completes "--speakers ..." and "it ...".
std::optional<std::string> problemWith(std::string_view text, SpeakerNames* names) {
  // The order of the checks picks the message: "Smith\, Ann,Dana" is told about its backslash, not
  // that it has three names.
  if (!isValidUTF8(std::string(text))) return "must be UTF-8 text";
  if (text.find('\\') != std::string_view::npos) {
    return "must not hold a backslash: a name cannot hold a comma";
  }
  if (holdsControlCharacter(text)) return "must not hold control characters";
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t comma = text.find(','); comma != std::string_view::npos;
       comma = text.find(',', start)) {
    parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  // The rest after the last comma is a part even when empty, so "" gives one part and ",Dana"
  // gives two, the first empty.
  parts.push_back(text.substr(start));
  if (parts.size() != 2) {
    return "must be two names separated by a comma, the microphone side's first, such as "
           "\"Me,Dana\"";
  }
  // Trimming comes before the checks below, so "Me,  " has an empty name and "Dana, Dana" names
  // both sides alike.
  const std::string_view mic = trimSpaces(parts[0]);
  const std::string_view system = trimSpaces(parts[1]);
  if (mic.empty() || system.empty()) return "must not hold an empty name";
  if (characterCount(mic) > kLongestSpeakerName || characterCount(system) > kLongestSpeakerName) {
    return "must hold names of at most " + std::to_string(kLongestSpeakerName) + " characters";
  }
  if (mic == system) return "must name the two sides differently";
  // Written only once every check has passed; a refusal leaves `names` as it was.
  names->mic = std::string(mic);
  names->system = std::string(system);
  return std::nullopt;
}

}  // namespace

SpeakerNames parseSpeakerNames(std::string_view text) {
  SpeakerNames names;
  if (std::optional<std::string> problem = problemWith(text, &names)) {
    throw CLIError("--speakers " + *problem + ".");
  }
  return names;
}

std::optional<SpeakerNames> speakerNamesFromEnvironment() {
  const char* value = std::getenv(kSpeakersVariable);
  // An empty variable counts as unset and gives no warning, whereas parseSpeakerNames refuses
  // empty text.
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  SpeakerNames names;
  if (std::optional<std::string> problem = problemWith(value, &names)) {
    // The value itself is not echoed: it may hold control characters.
    writeStderrLine(std::string("Ignoring ") + kSpeakersVariable + ": it " + *problem +
                    "; using the transcript's own labels.");
    return std::nullopt;
  }
  return names;
}

}  // namespace colloquo
