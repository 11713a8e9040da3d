// The command line, and the sync log.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "player.h"

namespace player {

namespace {

// Turns the command line into an Options record and writes the sync log. parse_options() walks
// argv once, left to right: a branch checks its values through the small helpers, stores them,
// then steps past the arguments it used. The first bad argument ends the walk through bad(), which
// prints this text to stderr. Paths and the filter chain are kept as pointers into argv, not
// copies, so argv must outlive the Options. SyncLog stands apart from the parsing and owns its
// FILE from open() to its destructor.
const char* const kUsage =
    "usage: vorn-player FILE|- [--start TIME] [--sub N] [--external SUBFILE]\n"
    "                   [--no-audio] [--vf CHAIN] [--size WxH]\n"
    "                   [--frames N] [--screenshot TIME OUT.bmp] [--log-sync FILE]\n"
    "                   [--exit-at TIME] [--script FILE] [--benchmark] [--quiet]\n"
    "                   [--verbose]\n"
    "\n"
    "Plays FILE (- reads standard input: a pipe, played forward only).\n"
    "TIME is seconds (90, 1.5), MM:SS.mmm or HH:MM:SS.mmm, at or after 0.\n"
    "Keys: space pause, left/right seek -/+5 s, down/up -/+60 s, s next\n"
    "subtitle track, f fullscreen, q or Escape quit; a click on the progress\n"
    "bar (shown while the mouse moves) seeks there.\n"
    "\n"
    "  --start TIME        start at TIME (an accurate seek)\n"
    "  --sub N             show subtitle stream N (-1: none)\n"
    "  --external SUBFILE  add a subtitle file and show it\n"
    "  --no-audio          no sound; the wall clock drives the picture\n"
    "  --vf CHAIN          FFmpeg filter chain for the video, e.g. hflip\n"
    "  --size WxH          window size (default: the picture's display size)\n"
    "  --frames N          stop after N frames shown\n"
    "  --screenshot TIME OUT.bmp  save the window as a BMP when the picture of TIME\n"
    "                      is shown; repeat it for several pictures\n"
    "  --log-sync FILE     write every frame's time and the clock when it was shown\n"
    "  --exit-at TIME      stop when the clock reaches TIME\n"
    "  --script FILE       timed input: lines \"SECONDS KEY\" (space left right up down\n"
    "                      s f q escape), \"SECONDS click FRACTION\" (on the progress\n"
    "                      bar) or \"SECONDS move FRACTION\" (the pointer), SECONDS\n"
    "                      counted from the first frame shown\n"
    "  --benchmark         no clock, no sound: every frame as fast as it comes; prints\n"
    "                      the frame rate\n"
    "  --quiet             no summary at the end\n"
    "  --verbose           FFmpeg's warnings too (by default only its errors, and\n"
    "                      from a pipe only its fatal ones); VORN_FFMPEG_LOG, when\n"
    "                      set, overrides both\n";

// A TIME of the command line, as the vorn tool reads it; the player has no
// use for a time before the start.
bool time_ticks(const char* text, int64_t* out) {
    const std::optional<int64_t> ticks = hosts::parse_time_ticks(text);
    // Zero passes, since it is the start itself. On failure *out keeps its old value.
    if (!ticks || *ticks < 0) return false;
    *out = *ticks;
    return true;
}

// Accepts a decimal number only when it fills the text to its end: "12" gives 12, while "12x"
// stops at the x and is refused.
bool integer(const char* text, long* out) {
    char* end = nullptr;
    // strtol reports overflow through errno but never resets it, so an older error would otherwise
    // refuse a good number.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // end == text means no digits were read, as with an empty argument.
    if (end == text || *end || errno) return false;
    *out = v;
    return true;
}

bool has_bmp_extension(const char* path) {
    const size_t n = std::strlen(path);
    // The length test comes first because path + n - 4 would point before a shorter string. Case
    // is ignored, so "A.BMP" passes.
    return n >= 4 && strcasecmp(path + n - 4, ".bmp") == 0;
}

// Returns the exit code 2 so that a caller can report and return in one statement. A null value
// drops the colon as well.
int bad(const char* what, const char* value) {
    std::fprintf(stderr, "vorn-player: %s%s%s\n%s", what, value ? ": " : "", value ? value : "", kUsage);
    return 2;
}

}  // namespace

// Options stored before a bad argument stay in *o, so its contents count only when 0 is returned.
// A repeated option overwrites the earlier one, except --screenshot, which adds a picture.
int parse_options(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // The k-th argument after the option, or null past the end of argv. A leading dash is not
        // refused here, which lets "--sub -1" work.
        auto value = [&](int k = 1) -> const char* { return i + k < argc ? argv[i + k] : nullptr; };
        long n = 0;
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            std::fputs(kUsage, stdout);
            return 1;
        } else if (!std::strcmp(a, "--no-audio")) {
            o->no_audio = true;
        } else if (!std::strcmp(a, "--benchmark")) {
            o->benchmark = true;
        } else if (!std::strcmp(a, "--quiet")) {
            o->quiet = true;
        } else if (!std::strcmp(a, "--verbose")) {
            o->verbose = true;
        } else if (!std::strcmp(a, "--start") || !std::strcmp(a, "--exit-at")) {
            int64_t at = 0;
            // The two names sharing this branch differ in a[2], the first letter after the dashes,
            // which picks the field to set.
            if (!value() || !time_ticks(value(), &at)) return bad("bad time for", a);
            (a[2] == 's' ? o->start_ticks : o->exit_at_ticks) = at;
            ++i;
        } else if (!std::strcmp(a, "--sub")) {
            // The upper bound also keeps n within int for the cast below.
            if (!value() || !integer(value(), &n) || n < -1 || n > 1000000) return bad("bad stream index for", a);
            // Tells an explicit -1 from the default, which is -1 too.
            o->sub_given = true;
            o->sub = static_cast<int>(n);
            ++i;
        } else if (!std::strcmp(a, "--frames")) {
            if (!value() || !integer(value(), &n) || n < 1) return bad("bad count for", a);
            o->frames = n;
            ++i;
        } else if (!std::strcmp(a, "--size")) {
            int w = 0, h = 0;
            char tail = 0;
            // The %c catches trailing text: "640x480" converts two items, "640x480p" three and
            // "640" one, and only two is accepted.
            if (!value() || std::sscanf(value(), "%dx%d%c", &w, &h, &tail) != 2 || w < 16 || h < 16 || w > 16384 ||
                h > 16384)
                return bad("bad size (WxH)", value());
            o->win_w = w;
            o->win_h = h;
            ++i;
        } else if (!std::strcmp(a, "--screenshot")) {
            int64_t at = 0;
            if (!value(1) || !value(2) || !time_ticks(value(1), &at))
                return bad("--screenshot wants TIME and OUT.bmp", nullptr);
            // SDL alone writes BMP only: another name would hold a BMP under
            // a false extension.
            if (!has_bmp_extension(value(2)))
                return bad("--screenshot saves BMP files only, so its name must end in .bmp", value(2));
            o->shots.push_back({at, value(2)});
            // Skips TIME and OUT.bmp; the loop's own ++i then moves past the option.
            i += 2;
        } else if (!std::strcmp(a, "--external") || !std::strcmp(a, "--vf") || !std::strcmp(a, "--log-sync") ||
                   !std::strcmp(a, "--script")) {
            if (!value()) return bad("missing value for", a);
            // Each of the four names has its own a[2], with 's' for --script as the remaining
            // case. Another option added to this branch needs a letter not yet used.
            const char** slot = a[2] == 'e' ? &o->external : a[2] == 'v' ? &o->vf : a[2] == 'l' ? &o->sync_path
                                                                                               : &o->script;
            *slot = value();
            ++i;
        } else if (a[0] == '-' && a[1] != '\0') {
            // A lone "-" falls through to become FILE, meaning standard input.
            return bad("unknown option", a);
        } else if (o->file) {
            return bad("more than one FILE", a);
        } else {
            o->file = a;
        }
    }
    // Checked after the loop because FILE may stand anywhere among the options.
    if (!o->file) return bad("no FILE", nullptr);
    // Stable, so pictures asked for at the same time keep their command-line order.
    std::stable_sort(o->shots.begin(), o->shots.end(),
                     [](const Options::Shot& x, const Options::Shot& y) { return x.time_ticks < y.time_ticks; });
    return 0;
}

bool SyncLog::open(const char* path) {
    // "w" empties a file that already exists.
    f_ = std::fopen(path, "w");
    return f_ != nullptr;
}

SyncLog::~SyncLog() {
    // f_ is null when no log was opened or the open failed. Closing also writes out lines still
    // held in stdio's buffer.
    if (f_) std::fclose(f_);
}

// Adds the newline itself, so fmt should not end in one.
void SyncLog::line(const char* fmt, ...) {
    if (!f_) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f_, fmt, ap);
    va_end(ap);
    std::fputc('\n', f_);
}

}  // namespace player
