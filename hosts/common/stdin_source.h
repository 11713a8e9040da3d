// Standard input as a source for the engine: a pipe or a file alike, read
// forward once (no seek and no size, so the engine never tries to go back).
#pragma once

#include <vorn.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace hosts {

// What a user can do about an MP4 whose index follows its samples, which a
// pipe cannot go back to.
constexpr const char* kIndexAtEndHint = "play the file itself, or remux it with -movflags +faststart";

class StdinSource {
  public:
    // Keeps the first `head_bytes` bytes read, for a host that explains a
    // failed open from them: a pipe cannot be read again to find out.
    explicit StdinSource(size_t head_bytes = 0) : head_limit_(head_bytes) {}
    StdinSource(const StdinSource&) = delete;
    StdinSource& operator=(const StdinSource&) = delete;

    // The callback table; this source must outlive the engine opened with it.
    vorn_io io();

    // The first bytes read, up to the size given at construction.
    const std::string& head() const { return head_; }

  private:
    static int32_t read(void* user, uint8_t* buffer, int32_t size);

    size_t head_limit_;
    std::string head_;
};

}  // namespace hosts
