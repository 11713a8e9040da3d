// The public header compiles on its own as C++, and its records keep the
// layout hosts are built against.
#include "vorn.h"

#include <cstddef>

static_assert(sizeof(vorn_io) == 9 * sizeof(void*), "nine pointer-sized slots");
static_assert(offsetof(vorn_io, read) == sizeof(void*));
static_assert(offsetof(vorn_io, interrupt) == 4 * sizeof(void*));
static_assert(offsetof(vorn_sample, pts_ticks) == 8);
static_assert(offsetof(vorn_sub_cue, start_ticks) == 8);

int header_test_cxx();
int header_test_cxx() { return VORN_OK; }
