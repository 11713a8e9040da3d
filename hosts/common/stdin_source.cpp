/*
 * Feeds the engine from standard input and copies the opening bytes into head_ as they pass.
 */
#include "common/stdin_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hosts {

vorn_io StdinSource::io() {
    // Zeroed, so seek and size stay null and the engine treats the source as forward only.
    vorn_io io{};
    io.user = this;
    io.read = read;
    return io;
}

int32_t StdinSource::read(void* user, uint8_t* buffer, int32_t size) {
    auto* source = static_cast<StdinSource*>(user);
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, static_cast<size_t>(size));
        if (n > 0 && source->head_.size() < source->head_limit_)
            source->head_.append(reinterpret_cast<const char*>(buffer),
                                 std::min(source->head_limit_ - source->head_.size(), static_cast<size_t>(n)));
        if (n >= 0) return static_cast<int32_t>(n);
        // A read interrupted by a signal is retried, not reported as a failure.
        if (errno != EINTR) return -1;
    }
}

}  // namespace hosts
