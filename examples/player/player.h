// vorn-player: a small media player on libvorn, written only against
// vorn.h, SDL2 and SDL2_ttf so that a host author can lift its loop.
//
// One thread does everything: it pulls samples, feeds SDL's audio queue,
// shows frames when the audio clock reaches them and handles input. The
// engine starts no threads and is driven by one thread at a time, so there
// is nothing to lock.
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>
#include <vorn.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/time_text.h"

namespace player {

constexpr double kTicksPerSecond = static_cast<double>(hosts::kTicksPerSecond);
inline double seconds(int64_t ticks) { return static_cast<double>(ticks) / kTicksPerSecond; }
inline int64_t ticks(double s) { return static_cast<int64_t>(s * kTicksPerSecond); }

struct Options {
    const char* file = nullptr;
    std::optional<int64_t> start_ticks;  // none: from the beginning
    bool sub_given = false;
    int sub = -1;                  // stream index shown; -1 none
    const char* external = nullptr;
    bool no_audio = false;
    const char* vf = nullptr;
    int win_w = 0, win_h = 0;      // 0: the picture's display size
    long frames = -1;              // stop after this many frames shown
    struct Shot { int64_t time_ticks; const char* path; };
    std::vector<Shot> shots;       // --screenshot, in the order of their times
    const char* sync_path = nullptr;
    std::optional<int64_t> exit_at_ticks;
    const char* script = nullptr;
    bool benchmark = false;
    bool quiet = false;
    bool verbose = false;          // FFmpeg's warnings too, not only its errors
    bool is_pipe() const { return file && file[0] == '-' && file[1] == '\0'; }
};

// 0 on success; 2 with a message for a bad command line; 1 for --help.
int parse_options(int argc, char** argv, Options* o);

// The sync log: one line per event, for the tests and for anyone chasing a
// stutter. All writes are no-ops when no file was asked for.
class SyncLog {
public:
    bool open(const char* path);
    ~SyncLog();
    void line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
private:
    std::FILE* f_ = nullptr;
};

// SDL's audio queue as the master clock. Each queued sample is remembered as
// a segment (first byte, pts), so the clock maps the bytes SDL has taken to
// the time of what is being heard, across gaps and seeks.
class AudioOut {
public:
    bool open(int rate, int channels);
    void close();
    bool is_open() const { return dev_ != 0; }
    bool matches(const vorn_sample& s) const { return s.sample_rate == rate_ && s.channels == channels_; }
    bool queue(const vorn_sample& s);
    void clear();                 // a seek: nothing queued is heard any more
    void pause(bool on);
    double queued_seconds() const;
    double clock();               // seconds of the sample being heard now
    double end_time() const;      // end of the last queued sample
    bool drained() const;
    bool has_data() const { return !segments_.empty(); }
    uint64_t bytes_total() const { return bytes_total_; }
private:
    struct Segment { uint64_t first_byte; int64_t pts; };
    double raw_clock();
    SDL_AudioDeviceID dev_ = 0;
    int rate_ = 0, channels_ = 0;
    double bytes_per_second_ = 0, buffer_seconds_ = 0;
    std::deque<Segment> segments_;
    uint64_t queued_ = 0;        // bytes handed to SDL since the last clear
    uint64_t consumed_seen_ = ~0ull;
    uint64_t bytes_total_ = 0;   // every byte handed to SDL
    uint64_t change_ms_ = 0;     // when SDL last took a buffer
    double end_ = 0;
    bool paused_ = true;
    double paused_at_ = 0;
};

// One subtitle cue ready to draw, from its start for its duration.
struct Cue {
    int track = -1;
    double start = 0, end = 0;
    bool bitmap = false;
    std::string text;
    int w = 0, h = 0;
    std::vector<uint32_t> argb;   // bitmap cues: the picture, palette applied
    SDL_Texture* tex = nullptr;   // made when first drawn
    int tex_w = 0, tex_h = 0;
};

// The subtitle side of the host loop: which track is shown, which cues are
// pending, and when the engine may be asked for the next one.
class Subtitles {
public:
    void init(vorn_engine* e, SyncLog* log, int shown, int external);  // external: the added track or -1
    int shown() const { return shown_; }
    void next_track();           // the `s` key: the next track, then none
    void pull(double clock);     // what the loop may read now without losing samples
    void at_end_of_input(double clock);
    void seeked();
    std::vector<Cue>& cues() { return cues_; }
    void expire(double clock);
    void release();             // before the renderer goes
    ~Subtitles();
private:
    void show(int index);
    void take(const vorn_sub_cue& c);
    bool is_external(int track) const;
    template <class Pred> void drop_if(Pred gone);
    vorn_engine* e_ = nullptr;
    SyncLog* log_ = nullptr;
    std::vector<int> tracks_;    // stream indices of every subtitle stream
    std::vector<bool> external_;
    int shown_ = -1;
    bool shown_external_ = false;
    bool flushed_at_end_ = false;
    bool track_done_ = false;    // an external track gave its last cue
    double last_start_ = -1e300; // start of the last cue the shown track gave
    std::vector<Cue> cues_;
};

// The window: the video texture, cues, the progress bar and screenshots.
class Screen {
public:
    bool open(int w, int h, bool vsync);
    void close();
    // `stream_w` x `stream_h` is the stream's own size: the engine hands out
    // sizes rounded up to a multiple of 4, scaled, so the whole frame is that
    // picture.
    bool upload(const vorn_sample& s, int stream_w, int stream_h, double sar);
    // Cues are chosen by the picture's time, the bar shows the clock.
    void render(std::vector<Cue>& cues, int shown, double picture_time, double clock, double duration, bool osd);
    bool screenshot(const char* path);
    void present() { SDL_RenderPresent(ren_); }
    void toggle_fullscreen();
    bool on_bar(int x, int y) const;
    double bar_fraction(int x) const;
    void size(int* w, int* h) const;
    Uint32 window_id() const { return SDL_GetWindowID(win_); }
    bool has_picture() const { return tex_ != nullptr; }
    // How the pictures of the n-th video stream become RGB, from its
    // "color_space" and "color_range" fields: one of SDL's YUV conversions
    // where it is that matrix and range (as ffplay chooses them), else BGRA
    // from the engine, which converts with the stream's own.
    void set_colour(vorn_engine* e, int nth_video);
    // The stream's "rotation" field: the clockwise quarter turn, in degrees,
    // that shows the decoded picture upright.
    void set_rotation(int degrees) { rotation_ = degrees; }
private:
    bool is_sideways() const { return rotation_ == 90 || rotation_ == 270; }
    SDL_Rect video_rect() const;
    void draw_cue(Cue& c, const SDL_Rect& vr, int lift);
    void draw_text(const std::string& text, int x, int y, SDL_Color color);
    SDL_Window* win_ = nullptr;
    SDL_Renderer* ren_ = nullptr;
    SDL_Texture* tex_ = nullptr;
    int tex_fmt_ = -1, tex_w_ = 0, tex_h_ = 0;
    int pic_w_ = 0, pic_h_ = 0;   // the picture's own size in pixels, before it is turned
    double aspect_ = 1;           // display aspect of that picture, before it is turned
    int rotation_ = 0;            // clockwise degrees: 0, 90, 180 or 270
    TTF_Font* font_ = nullptr;
    TTF_Font* small_ = nullptr;
    int font_px_ = 0;
    int matrix_ = SDL_YUV_CONVERSION_AUTOMATIC;
};

constexpr int kBarHeight = 24;

// Timed input from --script: key presses and clicks, pushed through SDL's
// event queue at their time so that they take the same path as real input.
class Script {
public:
    bool load(const char* path, std::string* error);
    void pump(double since_first_frame, const Screen& screen);
    double next_time() const;     // seconds, or a large value when done
private:
    struct Event { double at; std::string key; double fraction; };
    std::vector<Event> events_;
    size_t next_ = 0;
};

}  // namespace player
