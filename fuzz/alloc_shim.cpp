// The allocator of fuzz_alloc_fail. FFmpeg is linked as shared libraries, so
// a failure cannot be injected by wrapping symbols at link time: instead the
// executable defines the malloc family and operator new itself, which takes
// their place for every caller in the process (the library's objects, which
// are linked in, and libavformat & co. through the dynamic linker alike).
// Each forwards to the real allocator: glibc's __libc_* entry points in a
// plain build; under AddressSanitizer, whose malloc this one preempts in
// turn, ASan's own __interceptor_* entry points, so that its checks and
// LeakSanitizer keep seeing every block. (aligned_alloc and posix_memalign
// are memalign with their own argument checks.)
//
// While a run is started on a thread, that thread's allocations are counted
// and the chosen one fails as memory running out does (null, ENOMEM,
// std::bad_alloc). Blocks are tallied in and out, so a run that ends with
// blocks left over leaked them (the plain build has no leak checker).
// The state is thread-local: no lock, nothing shared with the threads FFmpeg
// or libFuzzer start, and the executable's own TLS needs no allocation.
#include <malloc.h>
#include <unwind.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "alloc_shim.h"

// The executable's code, from the linker.
extern "C" char __executable_start;
extern "C" char etext;

extern "C" {
// AddressSanitizer's entry points, present when its runtime is (linked in or
// loaded before everything else); this file itself is not instrumented, so
// it asks at run time rather than at build time.
void* __interceptor_malloc(size_t size) __attribute__((weak));
void* __interceptor_calloc(size_t count, size_t size) __attribute__((weak));
void* __interceptor_realloc(void* block, size_t size) __attribute__((weak));
void __interceptor_free(void* block) __attribute__((weak));
void* __interceptor_memalign(size_t alignment, size_t size) __attribute__((weak));
void* __interceptor_valloc(size_t size) __attribute__((weak));
void* __interceptor_pvalloc(size_t size) __attribute__((weak));
// glibc's.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

#define REAL(name) (__interceptor_##name ? __interceptor_##name : __libc_##name)

namespace {

// An allocation's site is the chain of its callers up to the second one in
// the executable (the library's code, mostly: which of its calls asked and
// from where), at most kSiteFrames of them.
constexpr int kSiteOwnFrames = 2;
constexpr int kSiteFrames = 16;

thread_local bool t_running = false;
thread_local int t_held = 0;
thread_local uint64_t t_fail_at = 0;
thread_local bool t_keep_failing = false;
thread_local FuzzAllocTally t_tally = {};
thread_local uint64_t* t_sites = nullptr;
thread_local uint64_t t_site_capacity = 0;
thread_local bool t_unwinding = false;
bool (*g_exempt)() = nullptr;

struct Walk {
    uint64_t hash;
    int frames;
    int own_frames;
};

_Unwind_Reason_Code hash_frame(_Unwind_Context* context, void* arg) {
    auto* walk = static_cast<Walk*>(arg);
    // The first two are this file's: site_of_caller and the entry point the
    // allocation came in by (malloc, calloc, ...).
    if (walk->frames++ < 2) return _URC_NO_REASON;
    const uintptr_t ip = _Unwind_GetIP(context);
    walk->hash = (walk->hash ^ ip) * 0x100000001b3ULL;
    const bool own =
        ip >= reinterpret_cast<uintptr_t>(&__executable_start) && ip < reinterpret_cast<uintptr_t>(&etext);
    walk->own_frames += own;
    return walk->own_frames < kSiteOwnFrames && walk->frames < kSiteFrames + 2 ? _URC_NO_REASON
                                                                               : _URC_END_OF_STACK;
}

// The site of the allocation being asked for: a hash of the return
// addresses of its callers. libgcc's unwinder asks for no memory on the way
// (it finds the frames through dl_iterate_phdr); should it one day, that
// allocation is neither counted nor tallied.
__attribute__((noinline)) uint64_t site_of_caller() {
    Walk walk{0xcbf29ce484222325ULL, 0, 0};
    t_unwinding = true;
    _Unwind_Backtrace(hash_frame, &walk);
    t_unwinding = false;
    return walk.hash;
}

// Whether the allocation being asked for fails; counts it. Inlined into each
// entry point, so that the return address is that of the entry point's caller.
inline __attribute__((always_inline)) bool refuse() {
    if (!t_running || t_held > 0 || t_unwinding || (g_exempt && g_exempt())) return false;
    const uint64_t n = ++t_tally.counted;
    if (n <= t_site_capacity) t_sites[n - 1] = site_of_caller();
    if (t_fail_at == 0 || n < t_fail_at || (n > t_fail_at && !t_keep_failing)) return false;
    if (t_tally.failed++ == 0) {
        t_tally.first_failed_caller = __builtin_return_address(0);
        t_tally.first_failed_site = site_of_caller();
    }
    return true;
}

void* made(void* block) {
    if (block && t_running && !t_unwinding) ++t_tally.live;
    return block;
}

void* refused() {
    errno = ENOMEM;
    return nullptr;
}

bool is_alignment(size_t alignment) { return alignment != 0 && (alignment & (alignment - 1)) == 0; }

}  // namespace

void fuzz_alloc_start(uint64_t fail_at, bool keep_failing, uint64_t* sites, uint64_t site_capacity) {
    t_tally = {};
    t_fail_at = fail_at;
    t_keep_failing = keep_failing;
    t_sites = sites;
    t_site_capacity = sites ? site_capacity : 0;
    t_held = 0;
    t_running = true;
}

FuzzAllocTally fuzz_alloc_stop() {
    t_running = false;
    return t_tally;
}

void fuzz_alloc_hold(bool hold) { t_held += hold ? 1 : -1; }

void fuzz_alloc_exempt_when(bool (*exempt)()) { g_exempt = exempt; }

// ---- the C library's allocator -----------------------------------------------------

extern "C" {

void* malloc(size_t size) noexcept {
    if (refuse()) return refused();
    return made(REAL(malloc)(size));
}

void* calloc(size_t count, size_t size) noexcept {
    if (refuse()) return refused();
    return made(REAL(calloc)(count, size));
}

// glibc's realloc(block, 0) frees the block and answers null.
void* realloc(void* block, size_t size) noexcept {
    if (block && size == 0) {
        if (t_running && !t_unwinding) --t_tally.live;
        return REAL(realloc)(block, 0);
    }
    if (refuse()) return refused();
    void* moved = REAL(realloc)(block, size);
    return block ? moved : made(moved);
}

void free(void* block) noexcept {
    if (block && t_running && !t_unwinding) --t_tally.live;
    REAL(free)(block);
}

void* memalign(size_t alignment, size_t size) noexcept {
    if (refuse()) return refused();
    return made(REAL(memalign)(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
    if (refuse()) return refused();
    return made(REAL(memalign)(alignment, size));
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    if (!is_alignment(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
    if (refuse()) return ENOMEM;
    void* block = made(REAL(memalign)(alignment, size));
    if (!block) return ENOMEM;
    *out = block;
    return 0;
}

void* valloc(size_t size) noexcept {
    if (refuse()) return refused();
    return made(REAL(valloc)(size));
}

void* pvalloc(size_t size) noexcept {
    if (refuse()) return refused();
    return made(REAL(pvalloc)(size));
}

// glibc's own strdup reaches malloc and so this file; ASan's allocates
// inside its runtime, where no failure would reach it. Both go through the
// malloc above.
char* strdup(const char* text) noexcept {
    const size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(malloc(n));
    if (copy) memcpy(copy, text, n);
    return copy;
}

char* strndup(const char* text, size_t limit) noexcept {
    const size_t n = strnlen(text, limit);
    auto* copy = static_cast<char*>(malloc(n + 1));
    if (!copy) return nullptr;
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

}  // extern "C"

// ---- operator new and delete -------------------------------------------------------
// Replaced too, so that C++ allocations (RapidJSON's allocator objects) fail
// the same way in both builds: ASan's operator new would not pass through
// malloc.

namespace {

void* new_block(size_t size) {
    void* block = malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

void* new_aligned_block(size_t size, std::align_val_t alignment) {
    void* block = nullptr;
    size_t a = static_cast<size_t>(alignment);
    if (a < sizeof(void*)) a = sizeof(void*);
    if (posix_memalign(&block, a, size ? size : 1) != 0) throw std::bad_alloc();
    return block;
}

}  // namespace

void* operator new(size_t size) { return new_block(size); }
void* operator new[](size_t size) { return new_block(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void* operator new(size_t size, std::align_val_t alignment) { return new_aligned_block(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return new_aligned_block(size, alignment); }

void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    size_t a = static_cast<size_t>(alignment);
    if (a < sizeof(void*)) a = sizeof(void*);
    void* block = nullptr;
    return posix_memalign(&block, a, size ? size : 1) == 0 ? block : nullptr;
}

void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    return operator new(size, alignment, tag);
}

void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete(void* block, std::align_val_t) noexcept { free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { free(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { free(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { free(block); }
