// The names the two sides of a labelled transcript go by: the transcript's
// own labels ("我" for the microphone, "面试官 / 对方" for the system audio)
// unless the user names them ("--speakers Me,Dana", COLLOQUO_SPEAKERS), and
// which of the first two audio tracks is the microphone.
#ifndef COLLOQUO_TRANSCRIBE_SPEAKERS_H_
#define COLLOQUO_TRANSCRIBE_SPEAKERS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace colloquo {

// The labels of a transcript whose sides nobody named.
inline constexpr std::string_view kSystemSpeakerLabel = "面试官 / 对方";
inline constexpr std::string_view kOtherSpeakerLabel = "我";

// The most user-perceived characters a name may have.
inline constexpr size_t kLongestSpeakerName = 32;

struct SpeakerNames {
  std::string mic = std::string(kOtherSpeakerLabel);  // the microphone side: the user
  std::string system = std::string(kSystemSpeakerLabel);  // the other side
  bool operator==(const SpeakerNames&) const = default;
  bool isDefault() const { return *this == SpeakerNames(); }
};

// The names in `text`, "<mic side>,<system side>": exactly one comma, spaces
// around each name dropped. Fails with CLIError("--speakers " + why + ".")
// when the text is not UTF-8, does not hold two names, holds an empty name, a
// backslash (a comma cannot be escaped), a control character or a name of
// more than kLongestSpeakerName characters, or names both sides alike.
SpeakerNames parseSpeakerNames(std::string_view text);

// Standing names from COLLOQUO_SPEAKERS (same form), or nothing when it is
// unset or empty. A value parseSpeakerNames refuses is ignored with one
// warning line ("Ignoring COLLOQUO_SPEAKERS: it must ...; using the
// transcript's own labels.").
std::optional<SpeakerNames> speakerNamesFromEnvironment();

// Which of a recording's first two audio tracks holds the microphone; the
// other one is the system audio (the other side). Recordings have it on the
// second track (1).
inline constexpr size_t kDefaultMicTrack = 1;

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_SPEAKERS_H_
