// Times and real numbers as text shown to users, and times users write.
#ifndef COLLOQUO_LIBRARY_CLOCK_H_
#define COLLOQUO_LIBRARY_CLOCK_H_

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

// "S", "M:S" or "H:M:S"; every piece a plain C-locale decimal number (fraction
// allowed), the first not negative, later ones in [0, 60). Fails with
// CLIError("Invalid timestamp: " + text).
double parseTimestamp(const std::string& text);

// Comma-separated timestamps, in input order, duplicates kept. The first bad
// piece fails the whole list with that piece's message.
std::vector<double> parseTimestampList(const std::string& text);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_CLOCK_H_
