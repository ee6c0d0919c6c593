// Noting a product (audio export, transcript) in the recorder's index without
// overwriting a change the recorder made meanwhile.
#ifndef COLLOQUO_LIBRARY_INDEX_UPDATE_H_
#define COLLOQUO_LIBRARY_INDEX_UPDATE_H_

#include <functional>
#include <string>

#include "library/locations.h"
#include "library/recording.h"

namespace colloquo {

// Sets entry[key] = value in the first entry whose "id" equals `id` exactly.
// Silent no-op without index file, non-array top level, or no such entry.
// Runs of this tool update one at a time (an advisory lock beside the file);
// a symbolic link is written through. Fails when the file changed between
// the first read and the rename
// ("Index changed during update; cache saved but index left unchanged. Retry
// when the recorder is idle.") or on any read/parse/write error.
void updateIndexEntry(const Locations& locations, const std::string& id, const std::string& key,
                      const std::string& value);

// The same, running `before_second_read` once the new index is on disk, just
// before the file is read again for the change check (a test seam for a
// concurrent writer).
void updateIndexEntry(const Locations& locations, const std::string& id, const std::string& key,
                      const std::string& value, const std::function<void()>& before_second_read);

// Brings back the index a run killed between the swaps of its update left
// aside (SharedFileUpdate::recoverParked): whole, or - when the recorder has
// written the index since - the entries it lacks (by "id", or equal whole
// for an entry without one), appended. Never fails.
void recoverParkedIndex(const Locations& locations);

// Never fails: a failure becomes one standard-error line
// "Cache is usable; index update skipped: " + description.
void recordProductInIndex(const Locations& locations, const Recording& recording,
                          const std::string& key, const std::string& product_path);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_INDEX_UPDATE_H_
