// Stream combining: the video of one file and the audio of another remuxed
// into a new file, without an engine. vorn_combine (api/tools.cpp) checks
// its arguments and calls here.
#pragma once

#include "base/visibility.h"

// Writes `output_path` (its format from `format_name`, else from the name)
// with FFmpeg's best video stream of `video_path` and best audio stream of
// `audio_path`, packets copied in time order. VORN_OK or the VORN code of
// the step that failed.
VORN_INTERNAL int vorn_combine_files(const char* audio_path, const char* video_path, const char* output_path,
                                     const char* format_name);
