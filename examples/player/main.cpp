// vorn-player: opens a source with the engine, sizes its queues, and runs
// the host loop: audio into SDL's queue a little ahead of what is heard,
// one video frame waiting for the audio clock, subtitle cues taken only when
// the engine holds a packet for them, and input in between.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "common/config_json.h"
#include "common/ffmpeg_log.h"
#include "common/stdin_source.h"
#include "player.h"

namespace player {
namespace {

// Audio is kept this far ahead in SDL's queue: enough to ride over the
// decode of a large frame, little enough for a seek to be heard at once.
constexpr double kAudioAhead = 0.3;
// A frame is shown when the clock is this close to its time (the loop
// sleeps in whole milliseconds).
constexpr double kEarly = 0.002;

uint64_t now_ms() { return SDL_GetTicks64(); }

const char* field(vorn_engine* e, const char* kind, int n, const char* name) {
    return vorn_stream_field(e, kind, n, name);
}

// The position of stream `index` among the streams of its kind, for the
// field queries.
int nth_of_kind(vorn_engine* e, const char* kind, int index) {
    const int count = vorn_stream_count(e, kind);
    for (int n = 0; n < count; ++n)
        if (std::atoi(field(e, kind, n, "index")) == index) return n;
    return -1;
}

// The engine sizes every queue for what its decoders hold, seeks into long
// GOPs included. What it cannot know is this player's own habit of running
// the audio kAudioAhead in front of the picture: while it does, the video
// queue holds what is read on the way, about a frame rate's worth of
// packets for that time plus what the decoder threads take in. Below the
// engine's default of 12 nothing is set.
// `fps` is the video's frame rate as setup() read it (25 when it gives none).
int queue_size(int v, int a, double fps) {
    const int cores = SDL_GetCPUCount();
    const double threads = std::min(cores + 1, 16);  // FFmpeg's automatic frame threads
    double q = 12;  // the engine's default
    if (a >= 0 && v >= 0) q = std::max(q, std::ceil(fps * kAudioAhead) + threads);
    return static_cast<int>(std::min(q, 100000.0));
}

// The first bytes of standard input kept, to say why an open failed: the
// engine refuses an MP4 whose index follows its samples (a pipe cannot go
// back to them).
constexpr size_t kStdinHead = 1 << 16;

// An MP4 (first box "ftyp") whose top-level boxes reach "mdat" before "moov".
bool is_mp4_with_index_last(const std::string& h) {
    if (h.size() < 8 || h.compare(4, 4, "ftyp") != 0) return false;
    for (size_t at = 0; at + 8 <= h.size();) {
        if (h.compare(at + 4, 4, "moov") == 0) return false;
        if (h.compare(at + 4, 4, "mdat") == 0) return true;
        const auto* b = reinterpret_cast<const unsigned char*>(h.data() + at);
        const size_t box = static_cast<size_t>(b[0]) << 24 | static_cast<size_t>(b[1]) << 16 | b[2] << 8 | b[3];
        if (box < 8) return false;
        at += box;
    }
    return false;
}

// An MP4 whose index follows its samples cannot be played from a pipe.
void report_mp4_index_at_end() {
    std::fprintf(stderr,
                 "vorn-player: standard input: the MP4 index is at the end of the file, which a pipe cannot "
                 "reach: %s\n",
                 hosts::kIndexAtEndHint);
}

struct Picture {
    int w = 0, h = 0;            // the stream's own size (frames come rounded up to multiples of 4)
    double sar = 1, fps = 25;
    int rotation = 0;            // clockwise degrees the picture is turned to be shown
};

class Player {
public:
    Player(const Options& o, vorn_engine* e) : o_(o), e_(e) {}
    ~Player() {
        subs_.release();  // cue textures belong to the renderer
        audio_.close();
        screen_.close();
    }
    int run();

private:
    bool setup();
    void read_picture();
    bool open_inputs();
    bool choose_subtitles();
    bool start_at();
    bool open_window();
    bool start_audio();
    bool is_mp4() const;
    std::string report_lost_packets();
    double clock();
    void pull_audio();
    void step_video(double c);
    int64_t frame_end_ticks() const;
    bool shot_due() const;
    void save_shots();
    void show(double c, bool forced, bool shot = false);
    void handle(const SDL_Event& ev);
    void key(SDL_Keycode k, const char* name);
    double clamped(double target) const;
    bool seek_to(double target, bool fast, double* landed = nullptr);
    void seek_by(double delta);
    void set_pause(bool on);
    void redraw();
    bool over() const;
    int benchmark();

    const Options& o_;
    vorn_engine* e_;
    int v_ = -1, a_ = -1;
    Picture pic_;
    double duration_ = 0;
    AudioOut audio_;
    Screen screen_;
    Subtitles subs_;
    SyncLog log_;
    Script script_;

    vorn_sample frame_{};
    bool have_frame_ = false, video_end_ = true, audio_end_ = true;
    bool paused_ = false, quit_ = false, show_next_ = false;
    double paused_clock_ = 0;
    double picture_time_ = 0;      // time of the picture on screen
    double wall_clock_ = 0;        // clock without audio: this value at wall_ms_
    uint64_t wall_ms_ = 0;
    long shown_ = 0, dropped_ = 0;
    uint64_t first_frame_ms_ = 0;
    size_t next_shot_ = 0;         // the first of o_.shots not saved yet
    uint64_t osd_until_ = 0;
    bool osd_drawn_ = false;
    uint64_t last_redraw_ms_ = 0;
    int mouse_x_ = -1, mouse_y_ = -1;
    bool warned_pixels_ = false;
    vorn_sample switch_to_{};      // the first audio sample of a new format
    bool switching_ = false;
};

bool Player::setup() {
    v_ = vorn_stream_selected(e_, "video");
    a_ = o_.no_audio ? -1 : vorn_stream_selected(e_, "audio");
    duration_ = seconds(vorn_duration_ticks(e_));
    if (v_ < 0 && a_ < 0) {
        std::fprintf(stderr, "vorn-player: nothing to play: no video%s stream\n", o_.no_audio ? "" : " or audio");
        return false;
    }
    if (v_ >= 0) read_picture();
    hosts::ConfigText queue;
    queue.group("general").set_int("queue_max_packets", queue_size(v_, a_, pic_.fps));
    vorn_set_config(e_, queue.text().value_or("").c_str());
    if (o_.vf) vorn_set_video_filter(e_, o_.vf);
    if (!open_inputs() || !choose_subtitles() || !start_at() || !open_window()) return false;
    video_end_ = v_ < 0;
    audio_end_ = a_ < 0;
    return true;
}

// The picture's size, shape, rate and turn, from the video stream's fields.
void Player::read_picture() {
    const int n = nth_of_kind(e_, "video", v_);
    pic_.w = std::atoi(field(e_, "video", n, "width"));
    pic_.h = std::atoi(field(e_, "video", n, "height"));
    int num = 0, den = 0;
    if (std::sscanf(field(e_, "video", n, "sar"), "%d:%d", &num, &den) == 2 && num > 0 && den > 0)
        pic_.sar = static_cast<double>(num) / den;
    const double fps = std::atof(field(e_, "video", n, "fps"));
    if (fps > 0 && fps < 1000) pic_.fps = fps;
    const int turn = std::atoi(field(e_, "video", n, "rotation"));
    if (turn == 90 || turn == 180 || turn == 270) pic_.rotation = turn;
}

// The sync log and the script of --log-sync and --script.
bool Player::open_inputs() {
    if (o_.sync_path && !log_.open(o_.sync_path)) {
        std::fprintf(stderr, "vorn-player: cannot write %s: %s\n", o_.sync_path, std::strerror(errno));
        return false;
    }
    std::string error;
    if (o_.script && !script_.load(o_.script, &error)) {
        std::fprintf(stderr, "vorn-player: %s\n", error.c_str());
        return false;
    }
    return true;
}

// The track shown: the external file's, the one of --sub, or the engine's
// choice.
bool Player::choose_subtitles() {
    int shown = vorn_stream_selected(e_, "subtitle"), external = -1;
    if (o_.external) {
        shown = external = vorn_add_external_subtitle(e_, o_.external, nullptr);
        if (shown < 0) {
            std::fprintf(stderr, "vorn-player: %s: %s\n", o_.external, vorn_last_error(e_));
            return false;
        }
    } else if (o_.sub_given) {
        shown = o_.sub;
        bool found = shown < 0;
        for (int n = 0; n < vorn_av_subtitle_count(e_); ++n) found |= vorn_av_subtitle_track(e_, n, "index") == shown;
        if (!found) {
            std::fprintf(stderr, "vorn-player: stream %d is not a subtitle stream\n", shown);
            return false;
        }
    }
    subs_.init(e_, &log_, shown, external);
    return true;
}

// The accurate seek of --start.
bool Player::start_at() {
    if (!o_.start_ticks) return true;
    int64_t pos = 0;
    if (vorn_seek(e_, *o_.start_ticks, &pos) != VORN_OK) {
        std::fprintf(stderr, "vorn-player: cannot start at %g s: %s\n", seconds(*o_.start_ticks),
                     vorn_last_error(e_));
        return false;
    }
    wall_clock_ = seconds(pos);
    return true;
}

// The window: --size, else the picture's display size (turned), within
// nine tenths of the desktop.
bool Player::open_window() {
    int w = o_.win_w, h = o_.win_h;
    if (!w) {
        w = 640;
        h = 360;
        if (pic_.w > 0 && pic_.h > 0) {
            w = static_cast<int>(std::lround(pic_.w * pic_.sar));
            h = pic_.h;
            if (pic_.rotation == 90 || pic_.rotation == 270) std::swap(w, h);
        }
        SDL_DisplayMode dm;
        if (SDL_GetDesktopDisplayMode(0, &dm) == 0 && dm.w > 0 && dm.h > 0) {
            const double fit = std::min({1.0, dm.w * 0.9 / w, dm.h * 0.9 / h});
            w = static_cast<int>(w * fit);
            h = static_cast<int>(h * fit);
        }
    }
    if (!screen_.open(w, h, !o_.benchmark)) {
        std::fprintf(stderr, "vorn-player: no window: %s\n", SDL_GetError());
        return false;
    }
    if (v_ >= 0) screen_.set_colour(e_, nth_of_kind(e_, "video", v_));
    screen_.set_rotation(pic_.rotation);
    return true;
}

// The first audio sample says what the device must play; it is queued
// before the device starts so that nothing of it is lost. True when the
// stream gave that sample.
bool Player::start_audio() {
    if (a_ < 0) return false;
    vorn_sample s;
    const int rc = vorn_next_sample(e_, a_, &s);
    if (rc != VORN_OK) {
        if (rc < 0) std::fprintf(stderr, "vorn-player: audio: %s\n", vorn_last_error(e_));
        audio_end_ = true;
        return false;
    }
    // The device is opened for 16-bit samples, what the engine hands out.
    if (s.sample_fmt != VORN_SAMPLE_FMT_S16 || !audio_.open(s.sample_rate, s.channels)) {
        std::fprintf(stderr, "vorn-player: no sound (%s): the wall clock drives the picture\n",
                     s.sample_fmt != VORN_SAMPLE_FMT_S16 ? "not 16-bit samples" : SDL_GetError());
        a_ = -1;
        audio_end_ = true;
        return true;
    }
    audio_.queue(s);
    return true;
}

// The container's name list, "mov,mp4,m4a,3gp,3g2,mj2" for either, read
// from the info document's "format_name".
bool Player::is_mp4() const {
    const std::string info = vorn_info_json(e_);
    const std::string key = "\"format_name\":\"";
    const size_t at = info.find(key);
    if (at == std::string::npos) return false;
    const size_t from = at + key.size(), end = info.find('"', from);
    const std::string names = "," + info.substr(from, end == std::string::npos ? 0 : end - from) + ",";
    return names.find(",mov,") != std::string::npos || names.find(",mp4,") != std::string::npos;
}

double Player::clock() {
    if (paused_) return paused_clock_;
    if (audio_.is_open() && audio_.has_data()) return audio_.clock();
    return wall_clock_ + static_cast<double>(now_ms() - wall_ms_) / 1000.0;
}

// The player keeps its own clock-driven pulls rather than the engine's play
// loop (vorn_next_any, which hands out the stream furthest behind): the
// picture's next frame waits, taken, until the clock reaches it, while the
// sound must go on filling the device kAudioAhead in front of it, and a
// sample held for a format switch waits likewise. A loop that takes the
// stream furthest behind would have to give up the waiting frame before any
// further audio, and the device would run dry behind a frame shown late.
// queue_size() gives the video queue room for the lead the audio takes.
void Player::pull_audio() {
    if (switching_) {
        if (!audio_.drained()) return;
        // Played out: the device opens again for the new format.
        wall_clock_ = clock();
        wall_ms_ = now_ms();
        audio_.close();
        switching_ = false;
        if (!audio_.open(switch_to_.sample_rate, switch_to_.channels)) {
            std::fprintf(stderr, "vorn-player: no sound for the new audio format (%s)\n", SDL_GetError());
            audio_end_ = true;
            return;
        }
        audio_.queue(switch_to_);
        if (!paused_) audio_.pause(false);
    }
    while (!audio_end_ && audio_.queued_seconds() < kAudioAhead) {
        vorn_sample s;
        const int rc = vorn_next_sample(e_, a_, &s);
        if (rc != VORN_OK) {
            if (rc < 0) std::fprintf(stderr, "vorn-player: audio: %s\n", vorn_last_error(e_));
            audio_end_ = true;
            break;
        }
        if (!audio_.matches(s)) {
            // The rate or the channels changed mid-stream (a broadcast going
            // from stereo to 5.1): the sample waits (it stays valid until the
            // next audio pull) while the old format plays out.
            switch_to_ = s;
            switching_ = true;
            return;
        }
        if (!audio_.queue(s)) {
            std::fprintf(stderr, "vorn-player: audio: %s\n", SDL_GetError());
            audio_end_ = true;
        }
    }
}

void Player::show(double c, bool forced, bool shot) {
    if (!screen_.upload(frame_, pic_.w, pic_.h, pic_.sar) && !warned_pixels_) {
        std::fprintf(stderr, "vorn-player: cannot show pixel format %d\n", frame_.pix_fmt);
        warned_pixels_ = true;
    }
    const double pts = seconds(frame_.pts_ticks);
    // A cue appears with the picture of its time, whatever the clock is
    // between two frames (or while paused after a seek).
    picture_time_ = pts;
    subs_.expire(pts);
    const bool osd = now_ms() < osd_until_;
    screen_.render(subs_.cues(), subs_.shown(), pts, forced ? pts : c, duration_, osd);
    osd_drawn_ = osd;
    if (shot) save_shots();
    screen_.present();
    log_.line("frame %.6f %.6f shown", pts, c);
    if (++shown_ == 1) first_frame_ms_ = now_ms();
    if (o_.frames > 0 && shown_ >= o_.frames) quit_ = true;
}

int64_t Player::frame_end_ticks() const {
    return frame_.pts_ticks + (frame_.duration_ticks > 0 ? frame_.duration_ticks : ticks(1.0 / pic_.fps));
}

// A screenshot's frame is the one on screen at its time: the first whose
// end lies past it. In whole ticks, so that a time on a frame's boundary
// belongs to the frame that starts there, as for the engine's grab.
bool Player::shot_due() const {
    return next_shot_ < o_.shots.size() && frame_end_ticks() > o_.shots[next_shot_].time_ticks;
}

// Every screenshot whose time this frame covers (several may fall within
// one frame), from the window just drawn.
void Player::save_shots() {
    for (; shot_due(); ++next_shot_) {
        const char* path = o_.shots[next_shot_].path;
        if (!screen_.screenshot(path)) std::fprintf(stderr, "vorn-player: cannot save %s: %s\n", path, SDL_GetError());
    }
}

// The frame waiting for the clock: shown when the clock reaches it, dropped
// when the clock has already passed its end.
void Player::step_video(double c) {
    if (!have_frame_ && !video_end_) {
        const int rc = vorn_next_sample(e_, v_, &frame_);
        if (rc == VORN_OK)
            have_frame_ = true;
        else {
            if (rc < 0) std::fprintf(stderr, "vorn-player: video: %s\n", vorn_last_error(e_));
            video_end_ = true;
        }
    }
    if (!have_frame_) return;
    const double pts = seconds(frame_.pts_ticks);
    // A screenshot's frame is never dropped.
    const bool shot = shot_due();
    if (show_next_) {
        show_next_ = false;
        have_frame_ = false;
        show(c, true, shot);
        return;
    }
    if (pts > c + kEarly) return;
    have_frame_ = false;
    if (c >= seconds(frame_end_ticks()) && !shot) {
        ++dropped_;
        log_.line("frame %.6f %.6f dropped", pts, c);
        return;
    }
    show(c, false, shot);
}

void Player::set_pause(bool on) {
    if (on == paused_) return;
    const double c = clock();
    paused_clock_ = c;
    if (!on) {
        wall_clock_ = c;
        wall_ms_ = now_ms();
    }
    paused_ = on;
    audio_.pause(on);
    log_.line("pause %d %.6f", on ? 1 : 0, c);
}

double Player::clamped(double target) const {
    if (duration_ > 0) target = std::min(target, duration_);
    return std::max(target, 0.0);
}

// False when the engine refused the seek; `landed` (may be null) receives
// where it went.
bool Player::seek_to(double target, bool fast, double* landed) {
    target = clamped(target);
    int64_t pos = 0;
    const int rc = fast ? vorn_seek_fast(e_, ticks(target), &pos) : vorn_seek(e_, ticks(target), &pos);
    if (rc != VORN_OK) {
        std::fprintf(stderr, "vorn-player: seek to %.3f s refused: %s\n", target, vorn_last_error(e_));
        log_.line("seek-refused %s %.6f", fast ? "fast" : "accurate", target);
        return false;
    }
    log_.line("seek %s %.6f %.6f", fast ? "fast" : "accurate", target, seconds(pos));
    audio_.clear();
    switching_ = false;
    have_frame_ = false;
    video_end_ = v_ < 0;
    audio_end_ = a_ < 0;
    wall_clock_ = paused_clock_ = seconds(pos);
    wall_ms_ = now_ms();
    subs_.seeked();
    // Paused, the picture still follows the seek.
    if (paused_) show_next_ = true;
    if (landed) *landed = seconds(pos);
    return true;
}

// The arrow keys. A fast seek lands on a key frame, and with long GOPs the
// one before a target ahead can lie at or before where playback was: a key
// that moves playback against its direction (or not at all) is worse than a
// slow one, so the seek then goes to the target itself.
void Player::seek_by(double delta) {
    const double from = clock();
    const double target = clamped(from + delta);
    double landed = 0;
    if (!seek_to(target, true, &landed)) return;
    const bool against = (target > from && landed <= from) || (target < from && landed >= from);
    if (against) seek_to(target, false);
}

void Player::key(SDL_Keycode k, const char* name) {
    log_.line("key %s %.6f", name, clock());
    switch (k) {
        case SDLK_SPACE: set_pause(!paused_); break;
        case SDLK_LEFT: seek_by(-5); break;
        case SDLK_RIGHT: seek_by(5); break;
        case SDLK_DOWN: seek_by(-60); break;
        case SDLK_UP: seek_by(60); break;
        case SDLK_s: subs_.next_track(); redraw(); break;
        case SDLK_f: screen_.toggle_fullscreen(); break;
        case SDLK_q:
        case SDLK_ESCAPE: quit_ = true; break;
        default: break;
    }
}

void Player::handle(const SDL_Event& ev) {
    static const struct { SDL_Keycode code; const char* name; } names[] = {
        {SDLK_SPACE, "space"}, {SDLK_LEFT, "left"}, {SDLK_RIGHT, "right"}, {SDLK_UP, "up"}, {SDLK_DOWN, "down"},
        {SDLK_s, "s"},         {SDLK_f, "f"},       {SDLK_q, "q"},         {SDLK_ESCAPE, "escape"},
    };
    switch (ev.type) {
        case SDL_QUIT: quit_ = true; break;
        case SDL_KEYDOWN:
            for (const auto& n : names)
                if (ev.key.keysym.sym == n.code) key(n.code, n.name);
            break;
        case SDL_MOUSEMOTION:
            // The first report only says where the pointer is (a window
            // appearing under it); the bar comes when it really moves.
            if (mouse_x_ >= 0 && (ev.motion.x != mouse_x_ || ev.motion.y != mouse_y_)) osd_until_ = now_ms() + 2000;
            mouse_x_ = ev.motion.x;
            mouse_y_ = ev.motion.y;
            break;
        case SDL_MOUSEBUTTONDOWN:
            if (ev.button.button == SDL_BUTTON_LEFT && screen_.on_bar(ev.button.x, ev.button.y) && duration_ > 0) {
                log_.line("key click %.6f", clock());
                seek_to(screen_.bar_fraction(ev.button.x) * duration_, false);
            }
            break;
        case SDL_WINDOWEVENT:
            if (ev.window.event == SDL_WINDOWEVENT_EXPOSED || ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
                redraw();
            break;
        default: break;
    }
}

// Draws the last picture again: paused, resized, or the bar came or went.
void Player::redraw() {
    const double c = clock();
    const bool osd = now_ms() < osd_until_;
    // Paused, or between frames: the cues of the picture on screen; with no
    // video, of the clock.
    screen_.render(subs_.cues(), subs_.shown(), v_ >= 0 ? picture_time_ : c, c, duration_, osd);
    screen_.present();
    osd_drawn_ = osd;
    last_redraw_ms_ = now_ms();
}

bool Player::over() const {
    const bool video_done = video_end_ && !have_frame_;
    const bool audio_done = audio_end_ && audio_.drained();
    return video_done && audio_done;
}

int Player::run() {
    if (!setup()) return 1;
    if (o_.benchmark) return benchmark();
    const bool audio_came = start_audio();
    // Wait for the first picture before the sound starts, so that both
    // begin together.
    if (v_ >= 0) step_video(-1e9);
    // An MP4 whose index follows the samples opens from a pipe (the demuxer
    // reads on to the index) but then cannot go back to a single sample:
    // FFmpeg would only say "partial file" for each of them.
    if (o_.is_pipe() && !have_frame_ && !audio_came && is_mp4()) {
        report_mp4_index_at_end();
        return 1;
    }
    pull_audio();
    wall_ms_ = now_ms();
    if (have_frame_) wall_clock_ = seconds(frame_.pts_ticks);
    audio_.pause(false);

    while (!quit_) {
        SDL_Event ev;
        while (SDL_PollEvent(&ev)) handle(ev);
        if (quit_) break;
        if (shown_ > 0) script_.pump(static_cast<double>(now_ms() - first_frame_ms_) / 1000.0, screen_);
        if (!paused_) pull_audio();
        double c = clock();
        if (!paused_ || show_next_) step_video(c);
        c = clock();
        subs_.pull(c);
        if (vorn_is_eof(e_)) subs_.at_end_of_input(c);
        if (o_.exit_at_ticks && c >= seconds(*o_.exit_at_ticks)) break;
        if (!paused_ && over()) break;
        // The bar comes and goes with the mouse; while no frames are drawn
        // (paused, or sound only) its clock is brought up to date 10 times a
        // second.
        const bool osd = now_ms() < osd_until_;
        if (osd != osd_drawn_ || (osd && (paused_ || v_ < 0) && now_ms() - last_redraw_ms_ >= 100)) redraw();

        // Sleep until the frame is due, an event comes, or the audio queue
        // needs more; never longer than 10 ms.
        double wait = 0.010;
        if (have_frame_ && !paused_) wait = std::min(wait, seconds(frame_.pts_ticks) - clock() - kEarly / 2);
        if (shown_ > 0 && std::isfinite(script_.next_time()))
            wait = std::min(wait, script_.next_time() - static_cast<double>(now_ms() - first_frame_ms_) / 1000.0);
        if (wait > 0.001) SDL_WaitEventTimeout(nullptr, static_cast<int>(wait * 1000));
    }
    if (next_shot_ < o_.shots.size()) {
        std::fprintf(stderr, "vorn-player: no picture at %g s to save\n", seconds(o_.shots[next_shot_].time_ticks));
        return 1;
    }
    const std::string lost = report_lost_packets();
    log_.line("end %ld %ld", shown_, dropped_);
    if (!o_.quiet)
        std::fprintf(stderr, "vorn-player: shown=%ld dropped=%ld audio_bytes=%llu%s\n", shown_, dropped_,
                     static_cast<unsigned long long>(audio_.bytes_total()), lost.c_str());
    return 0;
}

// Packets the engine lost at full queues, per stream played: a "lost" line
// each in the sync log, and " lost=VIDEO,AUDIO" for the summary (-1 for a
// stream not played). Anything but 0 means pictures or sound went missing.
std::string Player::report_lost_packets() {
    long long count[2] = {-1, -1};
    const int played[2] = {v_, a_};
    for (int i = 0; i < 2; ++i) {
        if (played[i] < 0) continue;
        count[i] = std::atoll(vorn_stream_field(e_, "all", played[i], "dropped_packets"));
        log_.line("lost %d %lld", played[i], count[i]);
    }
    return " lost=" + std::to_string(count[0]) + "," + std::to_string(count[1]);
}

// Every frame as fast as the engine hands it over, pulling the stream that
// is furthest behind as playback does, the audio decoded and let go.
int Player::benchmark() {
    const uint64_t t0 = now_ms();
    int64_t last_v = INT64_MIN, last_a = INT64_MIN;
    bool v_end = v_ < 0, a_end = a_ < 0;
    while (!(v_end && a_end) && !quit_) {
        SDL_Event ev;
        while (SDL_PollEvent(&ev)) handle(ev);
        const bool video = !v_end && (a_end || last_v <= last_a);
        if (!video) {
            vorn_sample s;
            if (vorn_next_sample(e_, a_, &s) == VORN_OK)
                last_a = s.pts_ticks;
            else
                a_end = true;
            continue;
        }
        if (vorn_next_sample(e_, v_, &frame_) != VORN_OK) {
            v_end = true;
            continue;
        }
        last_v = frame_.pts_ticks;
        show(seconds(frame_.pts_ticks), true);
    }
    const double s = std::max(1e-9, static_cast<double>(now_ms() - t0) / 1000.0);
    const std::string lost = report_lost_packets();
    std::printf("benchmark: %ld frames in %.3f s, %.1f fps,%s\n", shown_, s, shown_ / s, lost.c_str());
    log_.line("end %ld %ld", shown_, dropped_);
    return 0;
}

// Opens FILE, or standard input through `stdin_source`, for the textures
// the renderer takes. Prints why not and answers null.
vorn_engine* open_source(const Options& o, hosts::StdinSource& stdin_source) {
    const bool from_pipe = o.is_pipe();
    // Video only as textures the renderer takes as they are: NV12, or IYUV
    // for 4:2:0 pictures the decoder gives planar (no conversion at all).
    // A pipe has no deadline: its reads block until the writer sends more.
    hosts::ConfigText config;
    config.group("video")
        .set_bool("output_allow_nv12", true)
        .set_bool("output_allow_iyuv", true)
        .set_bool("output_allow_10bit", false)
        .set_bool("output_allow_bgra8", false);
    config.group("general").set_int("open_timeout_ms", from_pipe ? 0 : 10000);
    const std::string cfg = config.text().value_or("");
    vorn_engine* e = nullptr;
    if (from_pipe) {
        const vorn_io io = stdin_source.io();
        e = vorn_open_io_named(&io, "stdin", cfg.c_str());
    } else {
        e = vorn_open_path(o.file, cfg.c_str());
    }
    if (!e && from_pipe && is_mp4_with_index_last(stdin_source.head())) {
        report_mp4_index_at_end();
    } else if (!e) {
        std::fprintf(stderr, "vorn-player: %s: not a media source that can be opened\n",
                     from_pipe ? "standard input" : o.file);
    }
    return e;
}

}  // namespace
}  // namespace player

int main(int argc, char** argv) {
    using namespace player;
    Options o;
    const int rc = parse_options(argc, argv, &o);
    if (rc == 1) return 0;
    if (rc) return rc;

    // FFmpeg's warnings (a probe asking for a longer analyzeduration, a
    // damaged packet it recovered from) tell a viewer nothing: by default
    // only its errors show, and from a pipe only what stops it, as an MP4
    // whose index is out of reach gives one error per sample and the player
    // says why itself. A VORN_FFMPEG_LOG the user set stands: the library
    // applies it at the first open.
    hosts::quiet_ffmpeg_log(o.verbose, o.is_pipe() ? "fatal" : "error");
    // Read forward only, and outlives the engine.
    hosts::StdinSource stdin_source(kStdinHead);
    vorn_engine* e = open_source(o, stdin_source);
    if (!e) return 1;
    const Uint32 subsystems = SDL_INIT_VIDEO | SDL_INIT_EVENTS | (o.no_audio || o.benchmark ? 0 : SDL_INIT_AUDIO);
    if (SDL_Init(subsystems) != 0 || TTF_Init() != 0) {
        std::fprintf(stderr, "vorn-player: SDL: %s\n", SDL_GetError());
        vorn_close(e);
        return 1;
    }
    int status = 0;
    {
        Player p(o, e);
        status = p.run();
    }
    vorn_close(e);
    TTF_Quit();
    SDL_Quit();
    return status;
}
