// Subtitles: the host loop's side of the cues. A container track is asked
// for a cue only while a packet of it is queued (asking with an empty queue
// makes the engine demux ahead and drop the video and audio packets that meet
// full queues); an external track, which has its own input, one cue ahead of
// the clock.
#include <algorithm>
#include <cstring>

#include "player.h"

namespace player {

bool Subtitles::is_external(int track) const {
    auto t = std::find(tracks_.begin(), tracks_.end(), track);
    return t != tracks_.end() && external_[static_cast<size_t>(t - tracks_.begin())];
}

template <class Pred>
void Subtitles::drop_if(Pred gone) {
    for (auto it = cues_.begin(); it != cues_.end();) {
        if (!gone(*it)) {
            ++it;
            continue;
        }
        if (it->tex) SDL_DestroyTexture(it->tex);
        it = cues_.erase(it);
    }
}

void Subtitles::init(vorn_engine* e, SyncLog* log, int shown, int external) {
    e_ = e;
    log_ = log;
    const int n = vorn_av_subtitle_count(e);
    for (int i = 0; i < n; ++i) {
        tracks_.push_back(vorn_av_subtitle_track(e, i, "index"));
        // The information answers "is_external" false for every stream:
        // the player knows its own track by the index it was added under.
        external_.push_back(tracks_.back() == external);
    }
    show(shown);
}

Subtitles::~Subtitles() { release(); }

void Subtitles::release() {
    drop_if([](const Cue&) { return true; });
}

void Subtitles::show(int index) {
    auto it = std::find(tracks_.begin(), tracks_.end(), index);
    if (it == tracks_.end()) index = -1;
    shown_ = index;
    shown_external_ = index >= 0 && external_[static_cast<size_t>(it - tracks_.begin())];
    // One track at a time: the secondary selection stays off. A track the
    // engine did not deliver before holds nothing yet; one shown before holds
    // packets from then, which are stale now.
    vorn_set_subtitle_index(e_, 1, -1);
    vorn_set_subtitle_index(e_, 0, index);
    if (index >= 0 && !shown_external_) vorn_flush(e_, index);
    track_done_ = false;
    flushed_at_end_ = false;
    last_start_ = -1e300;
    if (shown_external_)  // resume after the cues this track gave already
        for (const Cue& c : cues_)
            if (c.track == index) last_start_ = std::max(last_start_, c.start);
    log_->line("subtitle %d", index);
}

void Subtitles::next_track() {
    if (tracks_.empty()) return;
    auto it = std::find(tracks_.begin(), tracks_.end(), shown_);
    if (it == tracks_.end())
        show(tracks_.front());
    else if (it + 1 == tracks_.end())
        show(-1);
    else
        show(*(it + 1));
}

void Subtitles::take(const vorn_sub_cue& c) {
    Cue cue;
    cue.track = c.stream_index;
    cue.start = seconds(c.start_ticks);
    cue.end = cue.start + seconds(c.duration_ticks);
    cue.bitmap = c.type == VORN_CUE_BITMAP;
    log_->line("cue %d %.6f %.6f %s", c.stream_index, cue.start, seconds(c.duration_ticks),
               cue.bitmap ? "bitmap" : "text");
    if (cue.bitmap) {
        // A bitmap cue replaces the track's picture (PGS gives no end time;
        // an empty one just clears the screen).
        for (Cue& old : cues_)
            if (old.track == cue.track && old.bitmap) old.end = std::min(old.end, cue.start);
        if (c.width <= 0 || c.height <= 0 || !c.data) return;
        cue.w = c.width;
        cue.h = c.height;
        cue.argb.resize(static_cast<size_t>(c.width) * static_cast<size_t>(c.height));
        for (size_t i = 0; i < cue.argb.size(); ++i) {
            uint32_t colour = 0;
            if (c.data[i] < c.palette_count && c.palette)
                std::memcpy(&colour, c.palette + 4 * c.data[i], 4);  // 0xAARRGGBB, native order
            cue.argb[i] = colour;
        }
    } else {
        // The engine's plain text; a cue without one shows its payload.
        cue.text = c.text ? c.text : c.data ? reinterpret_cast<const char*>(c.data) : "";
        if (cue.text.empty()) return;
    }
    cues_.push_back(std::move(cue));
}

void Subtitles::pull(double clock) {
    if (shown_ < 0) return;
    vorn_sub_cue c;
    if (!shown_external_) {
        int32_t counts[2];
        while (vorn_buffer_status(e_, shown_, counts) == VORN_OK && counts[0] > 0 &&
               vorn_next_subtitle(e_, shown_, &c) == VORN_OK)
            take(c);
        return;
    }
    while (!track_done_ && last_start_ <= clock) {
        if (vorn_next_subtitle(e_, shown_, &c) != VORN_OK) {
            track_done_ = true;
            break;
        }
        last_start_ = seconds(c.start_ticks);
        take(c);
    }
}

void Subtitles::at_end_of_input(double clock) {
    if (shown_ < 0) return;
    if (!shown_external_) {
        vorn_sub_cue c;
        while (vorn_next_subtitle(e_, shown_, &c) == VORN_OK) take(c);
        return;
    }
    // The end of the main input marks the external track ended too: clear
    // the mark once and read on, still one cue ahead.
    if (!flushed_at_end_) {
        flushed_at_end_ = true;
        vorn_flush(e_, shown_);
        track_done_ = false;
    }
    pull(clock);
}

void Subtitles::seeked() {
    // A container track's cues come again from the new position. An
    // external track is not repositioned by a seek (the engine reads it
    // forward only), so its cues are kept to be shown again after a
    // backward seek.
    drop_if([this](const Cue& c) { return !is_external(c.track); });
    track_done_ = false;
    flushed_at_end_ = false;
}

void Subtitles::expire(double clock) {
    drop_if([&](const Cue& c) { return !is_external(c.track) && (c.end <= clock || c.track != shown_); });
}

}  // namespace player
