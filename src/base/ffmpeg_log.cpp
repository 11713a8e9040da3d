// base, FFmpeg's log: its process-wide level (from the environment or the
// host) and the route of its lines to a host callback. Uses only FFmpeg's
// log; the exported setters in api/log.cpp check their arguments and call here.
//
// FFmpeg has one log callback and one level for the whole process, and calls
// the callback from whichever thread logs: the host's, an engine's decoder
// frame threads, a filter graph's workers. So the route is read without a
// lock on every line: it is one atomic pointer to a record that never
// changes once published and is never freed (one record per distinct
// callback and opaque ever routed to, kept in a push-only list), so a thread
// that loaded the pointer just before a change still holds a valid pair, and
// the callback and its opaque always arrive together.
#include "base/ffmpeg_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "vorn.h"

namespace {

// ---- the level ------------------------------------------------------------------

// Taken by the variable's first reading, or by the host's first level: the
// host's level replaces the variable's, and a later first open must not undo
// it.
std::once_flag g_log_env_once;

// ---- the route ------------------------------------------------------------------

struct LogRoute {
    vorn_log_fn callback;
    void* opaque;
    LogRoute* next;  // the record made before this one
};

std::atomic<LogRoute*> g_route_records{nullptr};  // every record ever made, newest first
std::atomic<const LogRoute*> g_route{nullptr};    // the host's route; null: FFmpeg prints
// Counts route changes, so that a thread's unfinished line from before a
// change is not glued to the first line it logs after it.
std::atomic<unsigned> g_route_changes{0};

// The record for (callback, opaque): the one made earlier for the same pair,
// else a new one. Null when memory runs out.
const LogRoute* route_record(vorn_log_fn callback, void* opaque) {
    LogRoute* head = g_route_records.load(std::memory_order_acquire);
    for (;;) {
        for (const LogRoute* r = head; r; r = r->next) {
            if (r->callback == callback && r->opaque == opaque) return r;
        }
        auto* fresh = new (std::nothrow) LogRoute{callback, opaque, head};
        if (!fresh) return nullptr;
        // Another thread may have pushed meanwhile (perhaps the same pair):
        // then look again from the new head.
        if (g_route_records.compare_exchange_strong(head, fresh, std::memory_order_acq_rel,
                                                    std::memory_order_acquire)) {
            return fresh;
        }
        delete fresh;
    }
}

// What one thread has of a line FFmpeg has not finished yet: a message may
// come in pieces ("... 3 frames", then "left\n"), and only the first piece
// of a line carries the "[name @ 0x...] " prefix.
struct PartialLine {
    int print_prefix = 1;  // FFmpeg's state: the next piece starts a line
    int level = AV_LOG_QUIET;
    unsigned route_change = 0;
    std::string text;
};

// FFmpeg keeps flags (a tint) above the level's own byte.
int bare_level(int level) { return level >= 0 ? (level & 0xff) : level; }

// Appends FFmpeg's formatted piece (prefix included) to `partial`.
void append_piece(PartialLine& partial, void* avcl, int level, const char* fmt, va_list vl) {
    const int prefix_state = partial.print_prefix;
    char piece[1024];
    va_list copy;
    va_copy(copy, vl);
    const int n = av_log_format_line2(avcl, level, fmt, copy, piece, sizeof piece, &partial.print_prefix);
    va_end(copy);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof piece) {
        partial.text.append(piece, static_cast<size_t>(n));
        return;
    }
    // Longer than the stack buffer: format again, into room for all of it.
    std::string whole(static_cast<size_t>(n) + 1, '\0');
    partial.print_prefix = prefix_state;
    va_copy(copy, vl);
    const int again = av_log_format_line2(avcl, level, fmt, copy, whole.data(), n + 1, &partial.print_prefix);
    va_end(copy);
    if (again >= 0) partial.text.append(whole.data(), static_cast<size_t>(std::min(again, n)));
}

// FFmpeg's callback while the host has a route. It holds no lock while it
// calls the host, so the host may log, or call the library, from inside.
void route_line(void* avcl, int level, const char* fmt, va_list vl) {
    const LogRoute* route = g_route.load(std::memory_order_acquire);
    if (!route) {
        // The route was taken away while FFmpeg was still calling here.
        av_log_default_callback(avcl, level, fmt, vl);
        return;
    }
    if (bare_level(level) > av_log_get_level()) return;
    thread_local PartialLine partial;
    const unsigned change = g_route_changes.load(std::memory_order_acquire);
    if (partial.route_change != change) {
        partial.route_change = change;
        partial.text.clear();
        partial.print_prefix = 1;
    }
    if (partial.text.empty()) partial.level = bare_level(level);
    append_piece(partial, avcl, level, fmt, vl);
    size_t end;
    while ((end = partial.text.find('\n')) != std::string::npos) {
        // Out of the thread's buffer before the host sees it: a host that
        // logs from its callback comes back here and appends.
        std::string line(partial.text, 0, end);
        const int line_level = partial.level;
        partial.text.erase(0, end + 1);
        partial.level = bare_level(level);
        route->callback(route->opaque, line_level, line.c_str());
    }
}

}  // namespace

bool vorn_log_level_from_text(const char* text, int* level) {
    static constexpr struct {
        const char* name;
        int level;
    } kLevels[] = {
        {"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC},     {"fatal", AV_LOG_FATAL},
        {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
        {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG},     {"trace", AV_LOG_TRACE},
    };
    for (const auto& entry : kLevels) {
        if (strcmp(text, entry.name) == 0) {
            *level = entry.level;
            return true;
        }
    }
    // strtol alone would take leading blanks and a bare sign.
    const char* digits = text + (text[0] == '-' || text[0] == '+');
    if (*digits < '0' || *digits > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < AV_LOG_QUIET || value > AV_LOG_TRACE) return false;
    *level = static_cast<int>(value);
    return true;
}

void vorn_apply_ffmpeg_log_env() {
    std::call_once(g_log_env_once, [] {
        const char* text = getenv("VORN_FFMPEG_LOG");
        int level = 0;
        if (text && vorn_log_level_from_text(text, &level)) av_log_set_level(level);
    });
}

int vorn_log_take_level(const char* name_or_number) {
    int level = 0;
    if (!vorn_log_level_from_text(name_or_number, &level)) return VORN_E_INVALID;
    std::call_once(g_log_env_once, [] {});  // the variable is not read after this
    av_log_set_level(level);
    return VORN_OK;
}

int vorn_log_route_to(vorn_log_fn callback, void* opaque) {
    if (!callback) {
        g_route_changes.fetch_add(1, std::memory_order_acq_rel);
        g_route.store(nullptr, std::memory_order_release);
        av_log_set_callback(av_log_default_callback);
        return VORN_OK;
    }
    const LogRoute* route = route_record(callback, opaque);
    if (!route) return VORN_E_NOMEM;
    // The count first: a thread that sees the new route sees the new count.
    g_route_changes.fetch_add(1, std::memory_order_acq_rel);
    g_route.store(route, std::memory_order_release);
    av_log_set_callback(route_line);
    return VORN_OK;
}
