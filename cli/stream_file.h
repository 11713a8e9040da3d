// The files `vorn play --write` keeps.
#pragma once

#include <vorn.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

// One file of --write: packet bytes as they come (start-code video, which
// players open as a raw .h264/.hevc stream), or interleaved 16-bit audio in
// a WAV file whose sizes are filled in when it is closed. Samples go out in
// the order the engine hands them, the host's own: little-endian, as WAV
// wants, on every platform the engine is built for.
class StreamFile {
  public:
    enum class Result { kOk, kIoError, kStopped };

    StreamFile(std::string path, bool is_wav) : path_(std::move(path)), is_wav_(is_wav) {}
    ~StreamFile() {
        if (file_) std::fclose(file_);
    }
    StreamFile(const StreamFile&) = delete;
    StreamFile& operator=(const StreamFile&) = delete;

    const std::string& path() const { return path_; }
    int64_t data_bytes() const { return data_bytes_; }
    bool is_stopped() const { return is_stopped_; }

    // kStopped (once) when a WAV file cannot take this sample: not 16-bit
    // interleaved, or another layout than its first sample. The file keeps
    // what it had; later samples are skipped.
    Result write(const vorn_sample& s);

    // Opened by the first sample written: a stream that gave none has no
    // file (a WAV header needs the layout of a sample).
    bool is_open() const { return file_ != nullptr; }

    // Fills in the WAV sizes and closes. False on an I/O error.
    bool close();

  private:
    // 44-byte PCM header. The sizes are 32-bit: a longer recording keeps
    // them at their largest value, which players take as "to the end".
    bool write_wav_header();

    std::string path_;
    bool is_wav_;
    std::FILE* file_ = nullptr;
    bool is_stopped_ = false;
    int32_t channels_ = 0;
    int32_t sample_rate_ = 0;
    int64_t data_bytes_ = 0;
};
