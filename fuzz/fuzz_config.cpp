// Fuzz target: the configuration reader and writer (vorn_cfg_parse,
// vorn_cfg_to_json), on a record holding the defaults.
//
// For any input (cut to 64 KiB, read up to its first NUL) it asserts:
//  - reading never crashes, and a text that is refused leaves the record
//    byte for byte as it was (the record changes all at once or not at all);
//  - an accepted text leaves the clamped fields in range;
//  - the record's JSON reads back, unless one of the four string fields was
//    cut by its size inside a UTF-8 sequence (the broken tail is written out
//    as it is, and strict reading refuses it);
//  - whenever it reads back, writing again gives the same text: writing and
//    reading are a fixed point after one round.
#include <cstring>
#include <vector>

#include "fuzz_target.h"
#include "vorn_internal.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

// True when `text` ends with the start of a multibyte UTF-8 sequence that
// lacks bytes. Only a cut produces this: the reader accepts valid UTF-8 only,
// so anything else wrong in a stored string is a fault and stays checked.
bool ends_inside_utf8_sequence(const char* text) {
    size_t i = strlen(text);
    size_t continuation = 0;
    while (i > 0 && continuation < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++continuation;
    }
    if (i == 0) return false;
    const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
    size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    return length != 0 && continuation + 1 < length;
}

bool has_cut_string(const vorn_cfg& c) {
    return ends_inside_utf8_sequence(c.video_default_stream_name) ||
           ends_inside_utf8_sequence(c.ffmpeg_video_filters) ||
           ends_inside_utf8_sequence(c.audio_default_stream_name) ||
           ends_inside_utf8_sequence(c.ffmpeg_audio_filters);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) size = kMaxInput;
    std::vector<char> text(size + 1, '\0');
    if (size) memcpy(text.data(), data, size);

    vorn_cfg cfg;
    vorn_cfg_defaults(&cfg);
    const vorn_cfg before = cfg;
    if (vorn_cfg_parse(&cfg, text.data()) != 0) {
        FUZZ_CHECK(memcmp(&cfg, &before, sizeof cfg) == 0);
        return 0;
    }
    FUZZ_CHECK(cfg.file_stream_read_size >= 1024);
    FUZZ_CHECK(cfg.queue_max_packets >= 1);
    FUZZ_CHECK(cfg.queue_max_frames >= 1);

    vorn_buf first;
    vorn_buf_init(&first);
    vorn_cfg_to_json(&cfg, &first);
    FUZZ_CHECK(first.data != nullptr);

    vorn_cfg again;
    vorn_cfg_defaults(&again);
    const int rc = vorn_cfg_parse(&again, first.data);
    FUZZ_CHECK(rc == 0 || has_cut_string(cfg));
    if (rc == 0) {
        vorn_buf second;
        vorn_buf_init(&second);
        vorn_cfg_to_json(&again, &second);
        FUZZ_CHECK(second.data != nullptr);
        FUZZ_CHECK(second.len == first.len && memcmp(second.data, first.data, first.len) == 0);
        vorn_buf_free(&second);
    }
    vorn_buf_free(&first);
    return 0;
}
