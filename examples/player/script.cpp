// --script: timed key presses and clicks for unattended runs. They are
// pushed into SDL's event queue, so the player handles them exactly as it
// handles a person at the keyboard.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "player.h"

namespace player {

namespace {

// Replays a text file of timed key presses, clicks and pointer moves as SDL events. load checks
// the lines and leaves them sorted by time; next_time tells when the next one is due, and pump
// pushes those that are due, moving the cursor next_ past them so that none is sent twice. Both
// ends use key_code: load rejects names it maps to SDLK_UNKNOWN, so pump has a real code for every
// key it sends.
SDL_Keycode key_code(const std::string& name) {
    static const struct { const char* name; SDL_Keycode code; } keys[] = {
        {"space", SDLK_SPACE}, {"left", SDLK_LEFT}, {"right", SDLK_RIGHT}, {"up", SDLK_UP},
        {"down", SDLK_DOWN},   {"s", SDLK_s},       {"f", SDLK_f},         {"q", SDLK_q},
        {"escape", SDLK_ESCAPE},
    };
    for (const auto& k : keys)
        if (name == k.name) return k.code;
    return SDLK_UNKNOWN;
}

}  // namespace

bool Script::load(const char* path, std::string* error) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) {
        *error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    char line[256];
    int number = 0;
    while (std::fgets(line, sizeof line, f)) {
        ++number;
        char key[32] = "";
        double at = 0, fraction = 0;
        const char* p = line + std::strspn(line, " \t");
        if (*p == '#' || *p == '\n' || *p == '\0') continue;
        const int n = std::sscanf(p, "%lf %31s %lf", &at, key, &fraction);
        const bool pointer = n == 3 && (std::strcmp(key, "click") == 0 || std::strcmp(key, "move") == 0) &&
                             fraction >= 0 && fraction <= 1;
        // The count of fields read decides the form: "2.5 q" gives 2 and passes, "2.5 q 1" gives 3
        // and fails, and "2.5 click" fails because click is no key name. %lf also reads "nan" and
        // "inf"; a NaN time would break the ordering the sort needs.
        if (n < 2 || !std::isfinite(at) || at < 0 || (!pointer && (n != 2 || key_code(key) == SDLK_UNKNOWN))) {
            *error = std::string(path) + ":" + std::to_string(number) +
                     ": expected \"SECONDS KEY\", \"SECONDS click FRACTION\" or \"SECONDS move FRACTION\"";
            std::fclose(f);
            return false;
        }
        events_.push_back({at, key, fraction});
    }
    std::fclose(f);
    // Lines may come in any order in the file; those with equal times keep their file order.
    std::stable_sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    return true;
}

// Infinity once the script is used up, so it compares later than any real time.
double Script::next_time() const {
    return next_ < events_.size() ? events_[next_].at : std::numeric_limits<double>::infinity();
}

void Script::pump(double since_first_frame, const Screen& screen) {
    for (; next_ < events_.size() && events_[next_].at <= since_first_frame; ++next_) {
        const Event& ev = events_[next_];
        SDL_Event e{};
        if (ev.key == "move") {
            // The pointer to FRACTION of the width, half-way down the window.
            int w = 0, h = 0;
            screen.size(&w, &h);
            e.type = SDL_MOUSEMOTION;
            e.motion.windowID = screen.window_id();
            // The inverse of Screen::bar_fraction, in window units: 0.25 of an 800-wide window is
            // x = 200.
            e.motion.x = static_cast<Sint32>(std::lround(ev.fraction * w));
            e.motion.y = h / 2;
        } else if (ev.key == "click") {
            int w = 0, h = 0;
            screen.size(&w, &h);
            e.type = SDL_MOUSEBUTTONDOWN;
            e.button.windowID = screen.window_id();
            e.button.button = SDL_BUTTON_LEFT;
            e.button.state = SDL_PRESSED;
            e.button.clicks = 1;
            e.button.x = static_cast<Sint32>(std::lround(ev.fraction * w));
            // Half-way up the progress bar, inside the range Screen::on_bar accepts.
            e.button.y = h - kBarHeight / 2;
        } else {
            e.type = SDL_KEYDOWN;
            e.key.windowID = screen.window_id();
            e.key.state = SDL_PRESSED;
            e.key.keysym.sym = key_code(ev.key);
            e.key.keysym.scancode = SDL_GetScancodeFromKey(e.key.keysym.sym);
        }
        SDL_PushEvent(&e);
    }
}

}  // namespace player
