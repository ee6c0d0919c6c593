// Clock text for times in seconds, as shown to users in frame records and
// transcripts.
#ifndef COLLOQUO_LIBRARY_CLOCK_H_
#define COLLOQUO_LIBRARY_CLOCK_H_

#include <string>

namespace colloquo {

// Whole seconds, truncated toward zero, as "MM:SS" below one hour and
// "HH:MM:SS" from one hour on (the hour field grows past two digits: 100 hours
// is "100:00:00"). Negative and non-finite values read as 0.
std::string formatClock(double seconds);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_CLOCK_H_
