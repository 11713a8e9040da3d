// What the subcommands print and write: quoted texts, indented JSON, the
// chapter and attachment tables, WAV headers, PNG pictures, output
// directories and the progress bar.
#pragma once

#include <vorn.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// Quotes a text so that spaces, quotes and control bytes in titles stay
// unambiguous on a `key: value` line.
std::string quoted(const char* text);

// Prints one line of the engine's JSON, or with `is_pretty` the same document
// indented by two spaces per level. Answers the exit status; a text that is
// not strict JSON (bytes that are not UTF-8, say) cannot be indented, which
// is a failure reported under `command_name`.
int print_json(const char* command_name, const char* json, bool is_pretty);

// "chapters: N" and one line per chapter; shared by open and info.
void print_chapters(vorn_engine* e);

// "attachments: N" and one line per attachment; shared by open and info.
void print_attachments(vorn_engine* e);

// The 44-byte header of a 16-bit PCM WAV file of `data_bytes` sample bytes.
void fill_wav_header(uint8_t (&header)[44], uint32_t channels, uint32_t sample_rate, uint32_t data_bytes);

// A picture for write_png: `height` rows of 8-bit samples, `stride` bytes
// apart, borrowed from the caller for the call.
struct PngPicture {
    enum class Layout { kRgb, kRgba, kPalette };
    Layout layout = Layout::kRgb;  // R, G, B / R, G, B, A / one palette index a pixel
    int width = 0;
    int height = 0;
    const uint8_t* rows = nullptr;
    size_t stride = 0;
    // kPalette: `palette_count` (up to 256) entries 0xAARRGGBB, the layout of
    // a subtitle cue's palette. An index past them shows transparent black.
    const uint32_t* palette = nullptr;
    int palette_count = 0;
};

// Writes `picture` as a PNG file at `path`, replacing it; a file cut short
// by a failed write is removed. Answers "" when written, else why not.
std::string write_png(const PngPicture& picture, const char* path);

// Why a file cannot be written at `path`, in the words of the file system,
// for a writer that reports only that it could not: the directory it would
// go in is missing or not writable, or the name is a directory.
std::string write_failure_reason(const char* path);

// The directory `dir`, made when missing (its parent must exist). Answers
// "" when it is there, else why not.
std::string ensure_directory_exists(const char* dir);

// Draws "[#####.....] 42% 0.8/2.0 s 1.5x" on stderr for long runs. Only on a
// terminal, so piped or redirected output stays clean for scripts, and at
// most about ten times a second so drawing never slows the work down.
class ProgressBar {
  public:
    ProgressBar();
    ~ProgressBar() { finish(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(int64_t position_ticks, int64_t duration_ticks);

    // Clears the bar's line; safe to call more than once.
    void finish();

  private:
    using Clock = std::chrono::steady_clock;
    bool is_enabled_;
    bool is_drawn_ = false;
    Clock::time_point start_;
    Clock::time_point last_draw_{};
};
