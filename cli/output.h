// What the subcommands print and write: quoted texts, indented JSON, the
// chapter and attachment tables, WAV headers and the progress bar. PNG
// pictures and output directories are the hosts' (common/).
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
