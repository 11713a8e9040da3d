// Output helpers shared by the subcommands. The JSON indentation is
// RapidJSON's: the tool only reads the engine's text and writes it again.
#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>

#include "args.h"
#include "times.h"

namespace {

using JsonWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Numbers are read as their text and written back as it, so that "fps":
// 25.000000 keeps every digit the engine printed. RapidJSON 1.1's own
// RawNumber quotes the text as a string; a raw value does not.
class NumberKeepingWriter : public JsonWriter {
  public:
    using JsonWriter::JsonWriter;
    // Not virtual: RapidJSON finds it because Parse is a template over the handler's type, so the
    // writer must be passed as this class and not as its base. The text goes straight to the
    // output, so the copy flag has no use.
    bool RawNumber(const Ch* text, rapidjson::SizeType length, bool /*copy*/) {
        return RawValue(text, length, rapidjson::kNumberType);
    }
};

// Numbers-as-strings makes the reader call RawNumber; without it, digits would pass through a
// binary number. Iterative parsing keeps deep nesting off the call stack, and encoding validation
// turns bad UTF-8 into an error.
constexpr unsigned kStrictParseFlags = rapidjson::kParseValidateEncodingFlag |
                                       rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag |
                                       rapidjson::kParseNumbersAsStringsFlag;

}  // namespace

// Null gives the same "" as an empty text. The bytes a, quote, newline come out as "a\"\x0a".
std::string quoted(const char* text) {
    std::string out = "\"";
    for (const char* p = text ? text : ""; *p; ++p) {
        // As a signed char, a byte from 0x80 up would be negative and fall under the 0x20 test.
        // Unsigned, UTF-8 sequences pass through unchanged.
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

int print_json(const char* command_name, const char* json, bool is_pretty) {
    if (!is_pretty) {
        // The text is not parsed here, so only the indented form can fail.
        std::printf("%s\n", json);
        return kExitOk;
    }
    rapidjson::StringBuffer buffer;
    NumberKeepingWriter writer(buffer);
    writer.SetIndent(' ', 2);
    rapidjson::Reader reader;
    rapidjson::StringStream stream(json);
    // The reader feeds the writer directly, with no tree between, so members keep their order.
    // Output gathers in the buffer and is printed only after success, so a failure leaves no half
    // document on stdout.
    const rapidjson::ParseResult parsed = reader.Parse<kStrictParseFlags>(stream, writer);
    if (!parsed) {
        print_error("%s: --pretty: the engine's JSON is not strict JSON at byte %zu: %s", command_name,
                    parsed.Offset(), rapidjson::GetParseError_En(parsed.Code()));
        return kExitFailure;
    }
    std::printf("%s\n", buffer.GetString());
    return kExitOk;
}

void print_chapters(vorn_engine* e) {
    const int count = vorn_chapter_count(e);
    std::printf("chapters: %d\n", count);
    for (int i = 0; i < count; ++i) {
        // Fields are decimal text; strtoll keeps 64 bits and gives 0 for text without digits.
        const double start_s =
            ticks_to_seconds(std::strtoll(vorn_chapter_field(e, i, "start_ticks"), nullptr, 10));
        const double duration_s =
            ticks_to_seconds(std::strtoll(vorn_chapter_field(e, i, "duration_ticks"), nullptr, 10));
        std::printf("  chapter %d: start=%.3f duration=%.3f title=%s\n", i, start_s, duration_s,
                    quoted(vorn_chapter_field(e, i, "title")).c_str());
    }
}

void print_attachments(vorn_engine* e) {
    const int count = vorn_attachment_count(e);
    std::printf("attachments: %d\n", count);
    for (int i = 0; i < count; ++i) {
        std::printf("  attachment %d: filename=%s mimetype=%s bytes=%s\n", i,
                    quoted(vorn_attachment_field(e, i, "filename")).c_str(),
                    quoted(vorn_attachment_field(e, i, "mimetype")).c_str(),
                    vorn_attachment_field(e, i, "bytes"));
    }
}

void fill_wav_header(uint8_t (&header)[44], uint32_t channels, uint32_t sample_rate, uint32_t data_bytes) {
    size_t at = 0;
    const auto tag = [&](const char* fourcc) {
        std::memcpy(header + at, fourcc, 4);
        at += 4;
    };
    // Writes the lowest byte first whatever the host's byte order: 44100 in 4 bytes becomes 44 ac
    // 00 00 in hex.
    const auto le = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) header[at++] = static_cast<uint8_t>(value >> (8 * i));
    };
    // Two bytes per sample for each channel: stereo gives 4, and at 48000 Hz a byte rate of
    // 192000.
    const uint32_t block = channels * 2;
    tag("RIFF");
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36. The sum is 32-bit, so
    // data_bytes must not exceed 4294967259.
    le(36 + data_bytes, 4);
    tag("WAVE");
    tag("fmt ");
    le(16, 4);  // fmt chunk size
    le(1, 2);   // PCM
    le(channels, 2);
    le(sample_rate, 4);
    le(sample_rate * block, 4);  // byte rate
    le(block, 2);
    le(16, 2);  // bits per sample
    tag("data");
    le(data_bytes, 4);
}

ProgressBar::ProgressBar() : is_enabled_(isatty(STDERR_FILENO) != 0), start_(Clock::now()) {}

void ProgressBar::update(int64_t position_ticks, int64_t duration_ticks) {
    if (!is_enabled_) return;
    const auto now = Clock::now();
    // The first update draws at once, as does the first one after finish().
    if (is_drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    // An unknown duration shows 0%. The clamp also keeps filled within 0 to 20, so the count of
    // dots below cannot go negative.
    const double fraction =
        duration_ticks > 0
            ? std::clamp(static_cast<double>(position_ticks) / static_cast<double>(duration_ticks), 0.0, 1.0)
            : 0.0;
    constexpr int kWidth = 20;
    // Rounds down: 0.37 gives 7 marks and 13 dots.
    const int filled = static_cast<int>(fraction * kWidth);
    const double elapsed_s = std::chrono::duration<double>(now - start_).count();
    const double speed = elapsed_s > 0 ? ticks_to_seconds(position_ticks) / elapsed_s : 0.0;
    // The carriage return redraws in place, and the closing escape erases what a longer earlier
    // line left behind.
    std::fprintf(stderr, "\r[%s%s] %3d%% %.1f/%.1f s %.1fx\x1b[K", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), static_cast<int>(fraction * 100),
                 ticks_to_seconds(position_ticks), ticks_to_seconds(duration_ticks), speed);
    is_drawn_ = true;
}

void ProgressBar::finish() {
    // Makes the destructor's call harmless after an explicit one, and writes nothing when no bar
    // was drawn.
    if (!is_drawn_) return;
    std::fputs("\r\x1b[K", stderr);
    is_drawn_ = false;
}
