// vorn_tools, still images: BGRA pictures written as PNG (stored deflate
// blocks, no compression library) or BMP.
// Calls nothing of the other areas.
#include "vorn_internal.h"
