// How loud FFmpeg is in a host. FFmpeg warns about things the engine copes
// with (an attachment stream without codec parameters, a probe asking for a
// longer analyzeduration) on every open of such a file; to a user of a tool
// or a player that is noise, so the hosts show only what is worse unless
// asked.
#pragma once

// The help line of --verbose in a usage text; PAD is the run of spaces that
// brings the description to the column of the text's other options.
#define VORN_HOSTS_VERBOSE_HELP(PAD) "  --verbose" PAD "show FFmpeg's own warnings (by default only its errors)\n"

namespace hosts {

// Sets FFmpeg's log level to `level` ("error", "fatal"), unless the user
// asked for FFmpeg's warnings (`is_verbose`) or chose a level in
// VORN_FFMPEG_LOG, which the library applies at the first open. An empty
// variable chooses nothing, as the library reads it.
void quiet_ffmpeg_log(bool is_verbose, const char* level);

}  // namespace hosts
