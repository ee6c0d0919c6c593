// The process allocator's settings for a run whose workers each open large
// sources (an audio export), made by app/ before the run starts a thread.
#ifndef COLLOQUO_LIBRARY_ALLOCATOR_H_
#define COLLOQUO_LIBRARY_ALLOCATOR_H_

namespace colloquo {

// Maps every allocation of 256 KiB or more on its own, so that it goes back
// to the system when freed. A long recording's demuxer index and a chunk's
// packets are megabytes, which each worker's heap would otherwise keep
// (raising its own threshold as such blocks are freed): an hour-long
// two-track export with 8 workers peaks near 94 MB with it and near 152 MB
// without, for about 3% more processor time and the same wall time. Limiting
// the number of heaps as well saved nothing more and made the workers wait
// on each other (a quarter longer). Not for runs that allocate large blocks
// over and over: 200 frames of a 1080p movie take two to three times as long
// with it. Lasts for the process.
void mapLargeBlocksOnTheirOwn();

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_ALLOCATOR_H_
