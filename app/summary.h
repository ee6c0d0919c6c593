// The summary record that list and info print for one recording.
#ifndef COLLOQUO_APP_SUMMARY_H_
#define COLLOQUO_APP_SUMMARY_H_

#include <cstdint>
#include <string>

#include "library/json.h"
#include "library/locations.h"
#include "library/recording.h"

namespace colloquo {

class MediaFramework;

// The recording's media is probed through `media`.
// strict false (list): never fails; a probe failure lands in "mediaError".
// strict true (info): probe failures propagate; "video" describes the first
// video track.
Json recordingSummary(const Locations& locations, MediaFramework& media, const Recording& recording,
                      bool strict);

// The cache file's path when it exists, else the row's `row_key` path when it
// exists, else null.
Json cachedProductPath(const Locations& locations, const Recording& recording,
                       const std::string& row_key, const std::string& cache_file);

// Four ASCII characters ("avc1"), else the code as an unsigned decimal.
std::string codecString(uint32_t code);

}  // namespace colloquo

#endif  // COLLOQUO_APP_SUMMARY_H_
