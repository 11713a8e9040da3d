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
//    reading are a fixed point after one round;
//  - the text vorn_get_config writes for the record reads back into the same
//    record, field by field: every integer, flag and string exactly, the two
//    reals to the decimals they are written with. A string cut inside a
//    UTF-8 sequence is compared without its broken tail (the record is
//    written again with the tails dropped, and that text must read back).
#include <cstring>
#include <vector>

#include "fuzz_target.h"
#include "internals.h"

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

// Drops the incomplete UTF-8 sequence at the end of `text`, if any.
void drop_cut_tail(char* text) {
    while (ends_inside_utf8_sequence(text)) text[strlen(text) - 1] = '\0';
}

// The text the engine hands out for its configuration, from a record that
// holds only that configuration: vorn_get_config reads nothing else.
vorn_engine& config_holder() {
    static vorn_engine* e = new vorn_engine{};
    return *e;
}

// A real written with `decimals` fixed decimals reads back within half a unit
// of its last place, plus the rounding of reading a decimal text (a few ulps
// of the value, which matter only for large values).
bool real_round_trips(double written, double read, int decimals) {
    double unit = 0.5;
    for (int i = 0; i < decimals; ++i) unit /= 10;
    const double magnitude = written < 0 ? -written : written;
    const double diff = written > read ? written - read : read - written;
    return diff <= unit * (1 + 1e-9) + magnitude * 4e-16;
}

void check_same_record(const vorn_cfg& a, const vorn_cfg& b) {
#define SAME(field) FUZZ_CHECK(a.field == b.field)
#define SAME_TEXT(field) FUZZ_CHECK(strcmp(a.field, b.field) == 0)
    SAME(decoder_mode);
    SAME(hdr_support);
    SAME(system_decoder_h264_max_profile);
    SAME(system_decoder_h264_max_level);
    SAME(system_decoder_hevc_max_profile);
    SAME(system_decoder_hevc_max_level);
    SAME(output_allow_nv12);
    SAME(output_allow_iyuv);
    SAME(output_allow_10bit);
    SAME(output_allow_bgra8);
    SAME(video_max_decoder_threads);
    SAME_TEXT(video_default_stream_name);
    SAME_TEXT(ffmpeg_video_filters);
    FUZZ_CHECK(real_round_trips(a.frames_per_second_override, b.frames_per_second_override, 6));
    SAME(audio_max_decoder_threads);
    SAME_TEXT(audio_default_stream_name);
    SAME_TEXT(ffmpeg_audio_filters);
    SAME(downmix_to_stereo);
    SAME(system_decoder_mp3);
    SAME(system_decoder_aac);
    SAME(auto_select_forced);
    SAME(override_styles);
    SAME(use_embedded_fonts);
    SAME(prevent_modified_duration_overlap);
    SAME(modified_duration_gap_ms);
    SAME(default_delay_ticks);
    SAME(minimum_duration_ticks);
    SAME(max_font_cache_size);
    SAME(auto_extend_duration);
    SAME(skip_errors);
    FUZZ_CHECK(real_round_trips(a.max_supported_playback_rate, b.max_supported_playback_rate, 3));
    SAME(file_stream_read_size);
    SAME(read_ahead_buffer_enabled);
    SAME(read_ahead_buffer_size);
    SAME(fast_seek);
    SAME(fast_seek_clean_audio);
    SAME(fast_seek_smart_stream_switching);
    SAME(keep_metadata_on_media_source_closed);
    SAME(keep_open);
    SAME(queue_max_packets);
    SAME(queue_max_frames);
    SAME(open_timeout_ms);
#undef SAME
#undef SAME_TEXT
}

// Writes `cfg` through vorn_get_config, reads the text into a record holding
// the defaults and compares the two.
void check_written_text_reads_back(const vorn_cfg& cfg) {
    vorn_cfg whole = cfg;
    drop_cut_tail(whole.video_default_stream_name);
    drop_cut_tail(whole.ffmpeg_video_filters);
    drop_cut_tail(whole.audio_default_stream_name);
    drop_cut_tail(whole.ffmpeg_audio_filters);
    vorn_engine& holder = config_holder();
    holder.cfg = whole;
    const char* text = vorn_get_config(&holder);
    FUZZ_CHECK(text != nullptr && text[0] == '{');
    vorn_cfg back;
    vorn_cfg_defaults(&back);
    FUZZ_CHECK(vorn_cfg_parse(&back, text) == 0);
    check_same_record(whole, back);
    vorn_buf_free(&holder.out);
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
    check_written_text_reads_back(cfg);
    return 0;
}
