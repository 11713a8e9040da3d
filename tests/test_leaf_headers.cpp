// The leaf areas (text buffer and JSON escaping, ticks, configuration, the
// start-code repacker, the image writer) stand on their own: their headers
// pull in no FFmpeg format or codec layer and know no engine record, so they
// can be used and tested apart from the pipeline. This unit fails to compile
// when one of them starts to.
#include "base/annexb.h"
#include "base/image.h"
#include "base/text.h"
#include "base/ticks.h"
#include "engine/config.h"

#if defined(AVFORMAT_AVFORMAT_H) || defined(AVCODEC_AVCODEC_H) || defined(AVUTIL_FRAME_H)
#error "a leaf header includes FFmpeg's format, codec or frame layer"
#endif

// The public header names the engine only as an opaque handle; the record
// behind it must stay unknown here, and the stream record undeclared.
template <typename T>
concept complete = requires { sizeof(T); };
static_assert(!complete<vorn_engine>, "a leaf header knows the engine record");
using vorn_stream = int;  // a conflicting declaration if a leaf header declared struct vorn_stream
