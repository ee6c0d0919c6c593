// Times and real numbers as text shown to users, and times users write.
#ifndef COLLOQUO_LIBRARY_CLOCK_H_
#define COLLOQUO_LIBRARY_CLOCK_H_

#include <optional>
#include <string>
#include <vector>

namespace colloquo {

// Whole seconds, truncated toward zero, as "MM:SS" below one hour and
// "HH:MM:SS" from one hour on (the hour field grows past two digits: 100 hours
// is "100:00:00"). Negative and non-finite values read as 0.
std::string formatClock(double seconds);

// The shortest decimal text that reads back as `value`; a whole number keeps
// ".0" ("60.0"). Plain digits from 0.0001 up to 2^53, where every whole number
// is exact; exponent form outside ("1e+16", "1e-05"); "nan", "inf", "-inf".
std::string realText(double value);

// `text` as a decimal number: an optional sign, digits with an optional
// fraction and exponent ("30", "-1.5", ".5", "2e3"), read in the C locale
// whatever the user's locale; nothing else, so no white space, no
// hexadecimal ("0x5", "0x1p3"), no "inf" or "nan". A number too large for a
// double reads as infinite. nullopt when `text` is not of that form.
std::optional<double> readDecimal(const std::string& text);

// "S", "M:S" or "H:M:S"; every piece a decimal number (readDecimal), the first
// not negative, later ones in [0, 60). Fails with CLIError("Invalid
// timestamp: " + text).
double parseTimestamp(const std::string& text);

// Comma-separated timestamps, in input order, duplicates kept. The first bad
// piece fails the whole list with that piece's message.
std::vector<double> parseTimestampList(const std::string& text);

// A part of a recording as --from and --to name it, on its time line.
struct PartRequest {
  std::string fromText;  // as typed; empty when --from was not given (the start)
  std::string toText;    // as typed; empty when --to was not given (the end)
  double from = 0;
  std::optional<double> to;
};

// The part --from and --to name, each read as parseTimestamp reads --at, or
// nothing when neither is given. Fails with CLIError:
//   "Invalid --from time: <text>. Write seconds, M:S or H:M:S." (or --to),
//   "--from <text> must be before --to <text>.",
//   "--to <text> must be after the start of the recording." (no --from).
std::optional<PartRequest> parsePart(const std::optional<std::string>& from,
                                     const std::optional<std::string>& to);

struct Part {
  double from = 0;
  double to = 0;
};

// `part` within a recording of `duration` seconds, an absent end being the
// recording's. Fails with CLIError("--from <text> is past the end of the
// recording (<end>).") when it starts at or after the end, likewise for a
// --to after the end; <end> is the duration as "MM:SS.hh" (hundredths cut).
Part partWithin(const PartRequest& part, double duration);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_CLOCK_H_
