// api, tools: the frame grab, the frame checksum report and stream
// combining. Each checks its arguments and the engine's state, then calls
// the tools area.
#include "base/ffmpeg_log.h"
#include "engine/errors.h"
#include "engine/streams.h"
#include "tools/combine.h"
#include "tools/frames.h"

// Turns the library's exported calls into calls on internal functions, answering with VORN_OK or
// an error code. Where an engine is given, a refused argument or state is also recorded in it with
// vorn_set_err before the code is returned. The grab to a file runs through the plain grab, so the
// closed-engine and video-stream checks stand in one place. Combining takes no engine, so a null
// path shows in the return code alone.
VORN_API int vorn_grab_frame(vorn_engine* e, int64_t target_ticks, int accurate, int32_t* width, int32_t* height,
                             int32_t* stride, uint8_t** pixels) {
    if (!e) return VORN_E_INVALID;
    if (!width || !height || !stride || !pixels) {
        vorn_set_err(e, VORN_E_INVALID, "grab: a null output pointer");
        return VORN_E_INVALID;
    }
    if (e->closed) {
        vorn_set_err(e, VORN_E_CLOSED, nullptr);
        return VORN_E_CLOSED;
    }
    // Grabs use the engine's selected video stream, not an index from the caller.
    vorn_stream* s = vorn_stream_at(e, e->sel_video);
    if (!s || s->kind != VORN_KIND_VIDEO) {
        vorn_set_err(e, VORN_E_STATE, "no video stream");
        return VORN_E_STATE;
    }
    return vorn_grab_picture(e, s, target_ticks, accurate, width, height, stride, pixels);
}

VORN_API int vorn_grab_frame_to_file(vorn_engine* e, int64_t target_ticks, int accurate, const char* path) {
    if (!path) {
        vorn_set_err(e, VORN_E_INVALID, "grab: no file name");
        return VORN_E_INVALID;
    }
    int32_t width = 0, height = 0, stride = 0;
    uint8_t* pixels = nullptr;
    // The checks in there record their own errors, so a failure code is passed on unchanged and no
    // file is written.
    const int rc = vorn_grab_frame(e, target_ticks, accurate, &width, &height, &stride, &pixels);
    if (rc != VORN_OK) return rc;
    return vorn_grab_write(e, path, pixels, width, height, stride);
}

VORN_API int vorn_framemd5(vorn_engine* e, int stream_index, const char* pixel_format, vorn_emit_fn emit, void* user) {
    if (!e) return VORN_E_INVALID;
    if (!emit) {
        vorn_set_err(e, VORN_E_INVALID, "framemd5: no emit callback");
        return VORN_E_INVALID;
    }
    vorn_stream* s = vorn_stream_at(e, stream_index);
    if (!s) {
        vorn_set_err(e, VORN_E_NOT_FOUND, "framemd5: stream %d", stream_index);
        return VORN_E_NOT_FOUND;
    }
    // An index with no stream gives VORN_E_NOT_FOUND above; one that names, say, an audio stream
    // gives VORN_E_INVALID here.
    if (s->kind != VORN_KIND_VIDEO) {
        vorn_set_err(e, VORN_E_INVALID, "framemd5: stream %d is not a video stream", stream_index);
        return VORN_E_INVALID;
    }
    return vorn_md5_report(e, s, pixel_format, emit, user);
}

VORN_API int vorn_combine(const char* audio_path, const char* video_path, const char* output_path,
                          const char* format_name) {
    if (!audio_path) return VORN_E_INVALID;
    if (!video_path) return VORN_E_INVALID;
    if (!output_path) return VORN_E_INVALID;
    // Comes after the null checks, so a refused call does not use up the one reading of the
    // variable.
    vorn_apply_ffmpeg_log_env();  // its inputs are opened here, not through an engine
    return vorn_combine_files(audio_path, video_path, output_path, format_name);
}
