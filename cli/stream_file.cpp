#include "stream_file.h"

#include <algorithm>

#include "output.h"

StreamFile::Result StreamFile::write(const vorn_sample& s) {
    if (is_stopped_) return Result::kOk;
    if (is_wav_) {
        const bool fits = s.sample_fmt == VORN_SAMPLE_FMT_S16 && s.channels > 0 && s.sample_rate > 0 &&
                          (!file_ || (s.channels == channels_ && s.sample_rate == sample_rate_));
        if (!fits) {
            is_stopped_ = true;
            return Result::kStopped;
        }
    }
    if (!file_) {
        file_ = std::fopen(path_.c_str(), "wb");
        if (!file_) return Result::kIoError;
        if (is_wav_) {
            channels_ = s.channels;
            sample_rate_ = s.sample_rate;
            if (!write_wav_header()) return Result::kIoError;
        }
    }
    if (s.size > 0 &&
        std::fwrite(s.data, 1, static_cast<size_t>(s.size), file_) != static_cast<size_t>(s.size))
        return Result::kIoError;
    data_bytes_ += s.size;
    return Result::kOk;
}

bool StreamFile::close() {
    if (!file_) return true;
    bool is_written = !is_wav_ || (std::fseek(file_, 0, SEEK_SET) == 0 && write_wav_header());
    is_written = std::fclose(file_) == 0 && is_written;
    file_ = nullptr;
    return is_written;
}

bool StreamFile::write_wav_header() {
    constexpr int64_t kMaxSize = 0xffffffff;
    const uint32_t data = static_cast<uint32_t>(std::min(data_bytes_, kMaxSize - 36));
    uint8_t header[44];
    fill_wav_header(header, static_cast<uint32_t>(channels_), static_cast<uint32_t>(sample_rate_), data);
    return std::fwrite(header, 1, sizeof header, file_) == sizeof header;
}
