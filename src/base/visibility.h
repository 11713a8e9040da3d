// The mark of a function the library's areas share and no host may see. The
// build hides every symbol by default and the version script exports only
// the interface; the mark keeps that true for a unit built on its own too.
#pragma once

#define VORN_INTERNAL __attribute__((visibility("hidden")))
