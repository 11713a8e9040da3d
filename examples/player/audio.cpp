// Audio output through SDL's queue, and the clock the player follows.
#include <algorithm>

#include "player.h"

namespace player {

bool AudioOut::open(int rate, int channels) {
    SDL_AudioSpec want{}, have{};
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(channels);
    // About 21 ms at 48 kHz: the clock moves in steps of one buffer and is
    // interpolated inside it.
    want.samples = 1024;
    want.callback = nullptr;  // SDL_QueueAudio
    // No changes allowed: SDL converts for the device when it must, so the
    // bytes queued are exactly the engine's S16 samples.
    dev_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!dev_) return false;
    rate_ = rate;
    channels_ = channels;
    bytes_per_second_ = static_cast<double>(rate) * channels * 2;
    buffer_seconds_ = static_cast<double>(have.samples) / have.freq;
    paused_ = true;
    return true;
}

void AudioOut::close() {
    if (dev_) SDL_CloseAudioDevice(dev_);
    dev_ = 0;
    segments_.clear();
    queued_ = 0;
    consumed_seen_ = ~0ull;
}

bool AudioOut::queue(const vorn_sample& s) {
    if (!dev_ || !s.data || s.size <= 0) return true;
    const uint32_t bytes = static_cast<uint32_t>(s.size);
    if (SDL_QueueAudio(dev_, s.data, bytes) != 0) return false;
    segments_.push_back({queued_, s.pts_ticks});
    queued_ += bytes;
    bytes_total_ += bytes;
    end_ = seconds(s.pts_ticks) + static_cast<double>(bytes) / bytes_per_second_;
    return true;
}

void AudioOut::clear() {
    if (!dev_) return;
    SDL_ClearQueuedAudio(dev_);
    segments_.clear();
    queued_ = 0;
    consumed_seen_ = ~0ull;
    end_ = 0;
}

void AudioOut::pause(bool on) {
    if (!dev_ || on == paused_) return;
    if (on) paused_at_ = clock();
    paused_ = on;
    SDL_PauseAudioDevice(dev_, on ? 1 : 0);
    // Pick up the interpolation where the pause stopped it, so that the
    // clock does not step back by the part of a buffer it had run on.
    if (!on && !segments_.empty()) {
        const double behind = std::clamp(paused_at_ - raw_clock(), 0.0, buffer_seconds_);
        change_ms_ = SDL_GetTicks64() - static_cast<uint64_t>(behind * 1000.0);
    }
}

double AudioOut::queued_seconds() const {
    return dev_ ? SDL_GetQueuedAudioSize(dev_) / bytes_per_second_ : 0;
}

bool AudioOut::drained() const { return !dev_ || SDL_GetQueuedAudioSize(dev_) == 0; }

double AudioOut::end_time() const { return end_; }

// The time of the first byte of the buffer SDL took last: SDL holds that
// buffer while it plays, so what is heard is up to one buffer behind it.
double AudioOut::raw_clock() {
    const uint64_t left = SDL_GetQueuedAudioSize(dev_);
    const uint64_t consumed = queued_ > left ? queued_ - left : 0;
    if (consumed != consumed_seen_) {
        consumed_seen_ = consumed;
        change_ms_ = SDL_GetTicks64();
    }
    // Segments wholly before the consumed point are done with; keep the one
    // it falls in.
    while (segments_.size() > 1 && segments_[1].first_byte <= consumed) segments_.pop_front();
    const Segment& seg = segments_.front();
    const double into = static_cast<double>(consumed - std::min(consumed, seg.first_byte)) / bytes_per_second_;
    return seconds(seg.pts) + into - buffer_seconds_;
}

double AudioOut::clock() {
    if (!dev_ || segments_.empty()) return 0;
    if (paused_) return paused_at_;
    const double raw = raw_clock();
    double run = static_cast<double>(SDL_GetTicks64() - change_ms_) / 1000.0;
    // Between two buffers the sound plays on: interpolate, but never past
    // one buffer while more is queued. Once the queue is empty (the audio is
    // over) the clock runs on with the wall, so the last pictures still come.
    if (!(drained() && run > buffer_seconds_)) run = std::min(run, buffer_seconds_);
    return raw + run;
}

}  // namespace player
