// Where a recording's products live in the cache: the stem derived from its
// id and the cache file of each product.
#ifndef COLLOQUO_LIBRARY_CACHE_LAYOUT_H_
#define COLLOQUO_LIBRARY_CACHE_LAYOUT_H_

#include <string>

namespace colloquo {

struct Locations;
struct Recording;

// "file-" + 64-bit FNV-1a of canonicalPath(path) in lower-case hex.
std::string pathRecordingId(const std::string& path);

// The id itself when it is 1-159 user-perceived characters of Unicode letters,
// marks, digits, "-" and "_" and short enough (at most 244 bytes) that every
// cache name made from it fits in 255 bytes; otherwise pathRecordingId of the
// id taken as a path (relative to locations.currentDirectory).
std::string cacheStem(const Locations& locations, const std::string& id);

// dataDirectory/exports/<stem>-mixed.m4a and dataDirectory/transcripts/<stem>.md.
std::string cachedAudioExportURL(const Locations& locations, const Recording& recording);
std::string cachedTranscriptURL(const Locations& locations, const Recording& recording);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_CACHE_LAYOUT_H_
