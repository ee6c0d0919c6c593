// The start-up sweep: what runs of this tool killed outright (SIGKILL, power
// loss) left in the tool's own folders goes at the next run.
#ifndef COLLOQUO_LIBRARY_LEFTOVER_SWEEP_H_
#define COLLOQUO_LIBRARY_LEFTOVER_SWEEP_H_

#include <string>

#include "library/locations.h"

namespace colloquo {

// Brings back the index and preference file that a run killed between the
// swaps of its write left aside (recoverParkedIndex,
// recoverParkedPreferences), then sweeps, with removeAbandonedTemporaries,
// the folders of exports whose runs died (removeLeftoversOfPendingOutputs),
// the data folder and its exports, transcripts and frames caches (each frames
// folder one level down), the preference file's folder, and $TMPDIR, the only
// place where work folders are looked for. Never fails.
void removeLeftoversOfKilledRuns(const Locations& locations, const std::string& preferences_path);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_LEFTOVER_SWEEP_H_
