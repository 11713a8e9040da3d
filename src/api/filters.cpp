// api, filters: the host's filter chains, one for video and one for audio
// (the pipeline's filters area keeps and runs them).
#include "pipeline/filters.h"

VORN_API int vorn_set_video_filter(vorn_engine* e, const char* spec) { return vorn_filter_set(e, 1, spec); }

VORN_API int vorn_set_audio_filter(vorn_engine* e, const char* spec) { return vorn_filter_set(e, 0, spec); }
