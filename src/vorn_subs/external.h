// Subtitle tracks read from outside the main input.
#pragma once

#include "vorn_records.h"
#include "vorn_util/visibility.h"

// Releases an external track (its demuxer, I/O context, callback cell and,
// for a track added by path, its file) and its descriptor; *track becomes
// null. May run twice.
VORN_INTERNAL void vorn_track_release(vorn_track** track);
