/*
 * Leaves the level alone once the user has chosen, because vorn_set_log_level makes the library
 * stop reading VORN_FFMPEG_LOG.
 */
#include "common/ffmpeg_log.h"

#include <vorn.h>

#include <cstdlib>

namespace hosts {

void quiet_ffmpeg_log(bool is_verbose, const char* level) {
    const char* user_level = std::getenv("VORN_FFMPEG_LOG");
    const bool is_level_chosen = user_level && *user_level;
    if (!is_level_chosen && !is_verbose) vorn_set_log_level(level);
}

}  // namespace hosts
