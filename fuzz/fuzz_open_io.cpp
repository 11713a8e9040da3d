// Fuzz target: a host session over a source opened through the host I/O
// table, with memory to spare (open_io_session.h describes the input and
// what is asserted).
#include "fuzz_target.h"
#include "open_io_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_open_io_session(data, size, OpenIoRules{});
    return 0;
}
