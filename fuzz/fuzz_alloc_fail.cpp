// Fuzz target: the host session of fuzz_open_io (open_io_session.h) while
// memory runs out. The Nth allocation the session makes fails, whether the
// library, RapidJSON or FFmpeg's shared libraries ask for it (alloc_shim.cpp),
// or, in the second mode, the Nth and every one after it. The allocations
// that reach FFmpeg's own faults are spared (ffmpeg_faults.cpp).
//
// Input: bytes 0-2 are N, little-endian (0: nothing fails); bit 0 of byte 3
// keeps failing from N on; the rest is an input of fuzz_open_io.
//
// With --sweep (the replay of fuzz_open_io's seeds), each input is an input
// of fuzz_open_io instead. A run with nothing failing counts its allocations
// (C) and tells the site of each (its chain of callers); then, for each N
// from 1 to C whose site no run of the sweep has failed yet, a run fails the
// Nth. A site is one error path, however often it allocates (a packet per
// packet read, a frame per frame), so every path the seeds reach fails once
// and the sweep stays within a couple of minutes on two cores, also under the
// sanitizers. Then kKeepFailingRuns runs fail every allocation from an N on,
// N spread evenly over 1..C. A line per input gives the counts, and the
// objects (the executable: the library; FFmpeg's libraries) whose code asked
// for the allocations that failed.
//
// Asserts, besides what the session asserts: every run ends cleanly (a null
// open or failures answered) with no crash and no sanitizer report; every
// block a run allocates is freed by its end (counted by alloc_shim.cpp, so
// the plain build checks leaks too); in a sweep, the Nth allocation of a run
// is the reference run's Nth, and fails (the allocations repeat, run to run).
#include <dlfcn.h>

#include <cstring>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "alloc_shim.h"
#include "fuzz_target.h"
#include "open_io_session.h"

namespace {

// Allocations past the first kMaxSites of an input are not failed in a sweep.
constexpr uint64_t kMaxSites = 1 << 16;
constexpr uint64_t kKeepFailingRuns = 16;

bool g_sweep = false;

void hold_own_work(bool begin) { fuzz_alloc_hold(begin); }

FuzzAllocTally run_session(const uint8_t* data, size_t size, uint64_t fail_at, bool keep_failing,
                           std::vector<uint64_t>* sites = nullptr) {
    OpenIoRules rules;
    rules.allocations_may_fail = true;
    rules.own_work = hold_own_work;
    fuzz_alloc_start(fail_at, keep_failing, sites ? sites->data() : nullptr, sites ? sites->size() : 0);
    fuzz_open_io_session(data, size, rules);
    return fuzz_alloc_stop();
}

// A run that leaves blocks allocated is made again before it counts as a
// leak: what the C library or FFmpeg set up once for the process (the first
// time a path is taken) is not allocated a second time, a leak is.
FuzzAllocTally checked_run(const uint8_t* data, size_t size, uint64_t fail_at, bool keep_failing) {
    FuzzAllocTally tally = run_session(data, size, fail_at, keep_failing);
    if (tally.live != 0) tally = run_session(data, size, fail_at, keep_failing);
    if (tally.live != 0) {
        fprintf(stderr, "%lld blocks leaked with allocation %llu failing%s\n",
                static_cast<long long>(tally.live), static_cast<unsigned long long>(fail_at),
                keep_failing ? " and every one after it" : "");
        abort();
    }
    return tally;
}

std::string object_of(const void* code) {
    Dl_info info;
    if (!code || !dladdr(code, &info) || !info.dli_fname) return "?";
    const char* slash = strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
}

// Sites already made to fail, by earlier inputs of the sweep too, and the
// objects whose code asked for the allocations that failed, over the sweep.
std::unordered_set<uint64_t> g_failed_sites;
std::map<std::string, int> g_failed_in;

void sweep(const uint8_t* data, size_t size) {
    // A first run with nothing failing sets up what FFmpeg sets up once for
    // the process, and it is never failed; the next one is the reference.
    checked_run(data, size, 0, false);
    std::vector<uint64_t> sites(kMaxSites);
    const uint64_t count = run_session(data, size, 0, false, &sites).counted;
    std::unordered_set<uint64_t> seen;
    std::map<std::string, int> objects;
    uint64_t runs = 0;
    for (uint64_t n = 1; n <= count && n <= kMaxSites; ++n) {
        seen.insert(sites[n - 1]);
        if (!g_failed_sites.insert(sites[n - 1]).second) continue;
        const FuzzAllocTally tally = checked_run(data, size, n, false);
        FUZZ_CHECK(tally.failed == 1 && tally.first_failed_site == sites[n - 1]);
        const std::string object = object_of(tally.first_failed_caller);
        ++objects[object];
        ++g_failed_in[object];
        ++runs;
    }
    const uint64_t keep_runs = count < kKeepFailingRuns ? count : kKeepFailingRuns;
    for (uint64_t i = 0; i < keep_runs; ++i)
        FUZZ_CHECK(checked_run(data, size, 1 + i * count / keep_runs, true).failed >= 1);

    printf("  %llu allocations at %zu sites, %llu runs failing one, %llu failing from one on; failed in",
           static_cast<unsigned long long>(count), seen.size(), static_cast<unsigned long long>(runs),
           static_cast<unsigned long long>(keep_runs));
    for (const auto& [object, n] : objects) printf(" %s %d", object.c_str(), n);
    printf("\n");
}

void print_sweep_total() {
    printf("sweep: %zu sites failed, in", g_failed_sites.size());
    for (const auto& [object, n] : g_failed_in) printf(" %s %d", object.c_str(), n);
    printf("\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The flag is the target's own: the replay driver would take it for an
    // input, and libFuzzer leaves flags that start with "--" alone.
    for (int i = 1; i < *argc; ++i) {
        if (strcmp((*argv)[i], "--sweep") != 0) continue;
        g_sweep = true;
        atexit(print_sweep_total);
        for (int j = i; j + 1 < *argc; ++j) (*argv)[j] = (*argv)[j + 1];
        --*argc;
        (*argv)[*argc] = nullptr;
        break;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_sweep) {
        sweep(data, size);
        return 0;
    }
    if (size < 4) return 0;
    const uint64_t fail_at = data[0] | data[1] << 8 | static_cast<uint64_t>(data[2]) << 16;
    checked_run(data + 4, size - 4, fail_at, (data[3] & 1) != 0);
    return 0;
}
