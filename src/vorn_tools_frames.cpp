// vorn_tools, frames beside playback: the frame grab and the per-frame
// checksum report.
// Calls vorn_core (seeking, frame pulls) and the image writer.
#include "vorn_internal.h"
