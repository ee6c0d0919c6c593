// Memory kept back for the way out of an allocation that failed.
#ifndef COLLOQUO_LIBRARY_MEMORY_RESERVE_H_
#define COLLOQUO_LIBRARY_MEMORY_RESERVE_H_

namespace colloquo {

// Sets aside a reserve and makes the first failing `new` give it back before
// it throws std::bad_alloc. The unwinding that follows - destructors that
// remove temporaries and end engines, the error line - then finds memory
// enough, where it would otherwise fail again inside a destructor and abort.
// Call once, at start-up.
void installMemoryReserve();

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_MEMORY_RESERVE_H_
