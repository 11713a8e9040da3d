// Small files that ask a lot of whatever opens them, made by the tests
// themselves with the ffmpeg tool in a scratch folder: one of 900 tiny H.264
// streams (about 1 MB), and one whose title is 1 MB of text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_scratch.h"

namespace vt {

constexpr int kManyStreams = 900;

// Runs a shell command of the test's own making; true when it succeeded.
inline bool run_quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// One 16x16 H.264 picture in `dir`, the input of both files below.
inline std::string tiny_h264(const ScratchDir& dir) {
    const std::string out = dir.file("tiny.mp4");
    run_quiet("ffmpeg -nostdin -y -f lavfi -i testsrc=size=16x16:rate=1:duration=1 -c:v libx264 -g 1 '" + out +
              "'");
    return out;
}

// A Matroska file of kManyStreams copies of one tiny H.264 stream; "" when
// ffmpeg could not make it.
inline std::string many_stream_file(const ScratchDir& dir) {
    const std::string out = dir.file("many.mkv");
    std::string cmd = "ffmpeg -nostdin -y -i '" + tiny_h264(dir) + "'";
    for (int i = 0; i < kManyStreams; ++i) cmd += " -map 0:v";
    return run_quiet(cmd + " -c copy '" + out + "'") ? out : "";
}

// A Matroska file whose title is `bytes` letters; "" when ffmpeg could not
// make it. The title goes through a metadata file: a command line argument
// that long is refused by the system.
inline std::string long_title_file(const ScratchDir& dir, size_t bytes) {
    const std::string meta = dir.file("meta.txt");
    FILE* f = std::fopen(meta.c_str(), "w");
    if (!f) return "";
    std::fprintf(f, ";FFMETADATA1\ntitle=%s\n", std::string(bytes, 'x').c_str());
    std::fclose(f);
    const std::string out = dir.file("title.mkv");
    return run_quiet("ffmpeg -nostdin -y -i '" + tiny_h264(dir) + "' -i '" + meta +
                     "' -map 0 -map_metadata 1 -c copy '" + out + "'")
               ? out
               : "";
}

}  // namespace vt
