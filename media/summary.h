// The summary record that list and info print for one recording.
#ifndef COLLOQUO_MEDIA_SUMMARY_H_
#define COLLOQUO_MEDIA_SUMMARY_H_

#include <cstdint>
#include <string>

#include "library/context.h"
#include "library/json.h"
#include "library/recording.h"

namespace colloquo {

// strict false (list): never fails; a probe failure lands in "mediaError".
// strict true (info): probe failures propagate; "video" describes the first
// video track.
Json recordingSummary(const Context& ctx, const Recording& recording, bool strict);

// Packages: the deep sum of their regular files; otherwise the file size.
// 0 when unreadable. Never fails.
int64_t recordingSize(const std::string& path);

// The cache file's path when it exists, else the row's `row_key` path when it
// exists, else null.
Json cachedProductPath(const Context& ctx, const Recording& recording,
                       const std::string& row_key, const std::string& cache_file);

// Four ASCII characters ("avc1"), else the code as an unsigned decimal.
std::string codecString(uint32_t code);

}  // namespace colloquo

#endif  // COLLOQUO_MEDIA_SUMMARY_H_
