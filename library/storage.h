// Where the recorder's data and the tool's caches live, how typed paths become
// locations, and the guards every write of the tool passes. Three rooms, one
// header each: paths.h (locations and protected folders), cache_layout.h
// (cache names) and safe_writes.h (private folders and whole-file writes);
// this header gathers them for the commands that use all three.
#ifndef COLLOQUO_LIBRARY_STORAGE_H_
#define COLLOQUO_LIBRARY_STORAGE_H_

#include "library/cache_layout.h"
#include "library/current_directory.h"
#include "library/file_handles.h"
#include "library/locations.h"
#include "library/paths.h"
#include "library/safe_writes.h"
#include "library/utf8.h"

#endif  // COLLOQUO_LIBRARY_STORAGE_H_
