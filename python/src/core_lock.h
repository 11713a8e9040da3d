// The engine wrapper's lock, for the files that implement Core's calls.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "core.h"
#include "errors.h"

namespace vornpy {

// Held for the whole of one call. A second thread, or a callback of this
// engine calling back into it, finds it taken and gets vorn.StateError: the
// engine is driven by one thread at a time.
class Core::Busy {
  public:
    explicit Busy(Core& core, bool allow_closed = false) : core_(core), lock_(core.busy_, std::try_to_lock) {
        if (!lock_.owns_lock())
            raise_error(VORN_E_STATE, "the engine is in use by another thread",
                        "engine in use by another thread");
        core.busy_owner_ = std::this_thread::get_id();
        if (core.closed_ && !allow_closed) {
            core.busy_owner_ = std::thread::id();
            raise_error(VORN_E_CLOSED, "the engine is closed", "engine closed");
        }
    }
    ~Busy() {
        if (lock_.owns_lock()) core_.busy_owner_ = std::thread::id();
    }

  private:
    Core& core_;
    std::unique_lock<std::mutex> lock_;
};

// A text argument the engine takes as "none given" when empty.
inline const char* c_or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace vornpy
