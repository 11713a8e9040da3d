// What every fuzz target and the replay driver share: the libFuzzer entry
// point's declaration and a check that survives release builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// libFuzzer calls this once per input; the replay driver calls it once per
// file. The answer is always 0: a fault shows as an abort, not a result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional: libFuzzer and the replay driver call it once, before the first
// input, with the command line, which it may change.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

// assert() vanishes under NDEBUG, and these builds are RelWithDebInfo; a fuzz
// check must hold in every build type, and abort so that libFuzzer and the
// sanitizers record the input.
#define FUZZ_CHECK(cond)                                                          \
    do {                                                                          \
        if (!(cond)) {                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                              \
        }                                                                         \
    } while (0)
