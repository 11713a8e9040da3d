// The failing allocator of fuzz_alloc_fail (alloc_shim.cpp): a run counts
// the allocations its thread makes, those of the library and of FFmpeg's
// shared libraries alike, and makes the Nth of them fail.
#pragma once

#include <cstdint>

// Starts a run on the calling thread: from now on every allocation this
// thread asks for (malloc, calloc, realloc, the aligned forms, strdup,
// strndup, operator new) is counted, and the one numbered `fail_at` (from 1)
// fails; with `keep_failing`, every one after it fails too. 0 fails none.
// Other threads are neither counted nor failed. With `sites`, the site of
// allocation n (a hash of the code that asked for it, the same for the same
// call path within the process) is written to sites[n - 1], for n up to
// `site_capacity`.
void fuzz_alloc_start(uint64_t fail_at, bool keep_failing, uint64_t* sites = nullptr,
                      uint64_t site_capacity = 0);

struct FuzzAllocTally {
    uint64_t counted;                 // allocations asked for (outside fuzz_alloc_hold)
    uint64_t failed;                  // of which were made to fail
    int64_t live;                     // blocks the run allocated less those it freed
    const void* first_failed_caller;  // the code that asked for the first failed one
    uint64_t first_failed_site;       // and its site (see fuzz_alloc_start)
};

// Ends the run on the calling thread and answers what it saw.
FuzzAllocTally fuzz_alloc_stop();

// While held (nesting), allocations of the calling thread neither count nor
// fail, though their blocks are still tallied as live: the fuzz target's own
// work, which has no failure path, uses this.
void fuzz_alloc_hold(bool hold);

// Allocations for which `exempt` answers true (asked on every allocation of
// a run, on its thread) neither count nor fail; null exempts none. Set once,
// before the first run.
void fuzz_alloc_exempt_when(bool (*exempt)());
