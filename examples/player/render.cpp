// The window: the picture as an NV12 or IYUV texture, or BGRA where SDL
// has no conversion for the stream's matrix and range (the formats the
// engine is allowed to hand out, so nothing is converted here), cues drawn
// over it, the progress bar while the mouse moves, and screenshots.
#include <algorithm>
#include <cmath>

#include "common/config_json.h"
#include "player.h"

namespace player {

namespace {

const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::string clock_text(double s) {
    if (!(s > 0)) s = 0;
    const long t = static_cast<long>(s);
    char buf[32];
    if (t >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", t / 60, t % 60);
    return buf;
}

// White text with a black outline, readable over any picture.
SDL_Surface* outlined(TTF_Font* font, const std::string& text, int wrap) {
    const SDL_Color white{255, 255, 255, 255}, black{0, 0, 0, 255};
    const int outline = 2;
    SDL_Surface* fg = TTF_RenderUTF8_Blended_Wrapped(font, text.c_str(), white, static_cast<Uint32>(wrap));
    TTF_SetFontOutline(font, outline);
    SDL_Surface* bg = TTF_RenderUTF8_Blended_Wrapped(font, text.c_str(), black, static_cast<Uint32>(wrap));
    TTF_SetFontOutline(font, 0);
    if (!fg || !bg) {
        SDL_FreeSurface(fg);
        return bg;
    }
    SDL_Rect at{outline, outline, fg->w, fg->h};
    SDL_SetSurfaceBlendMode(fg, SDL_BLENDMODE_BLEND);
    SDL_BlitSurface(fg, nullptr, bg, &at);
    SDL_FreeSurface(fg);
    return bg;
}

}  // namespace

bool Screen::open(int w, int h, bool vsync) {
    win_ = SDL_CreateWindow("vorn-player", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h,
                            SDL_WINDOW_RESIZABLE);
    if (!win_) return false;
    // SDL's software renderer draws into the window's surface, which SDL
    // would otherwise keep as a texture of an OpenGL renderer: without a GPU
    // (Mesa's llvmpipe) every frame is then drawn twice, and that second
    // drawing cost more CPU than decoding. The window system's own
    // framebuffer (X11 shared memory) shows the surface as it is. A hint
    // from the environment still has the last word.
    SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
    ren_ = SDL_CreateRenderer(win_, -1, vsync ? SDL_RENDERER_PRESENTVSYNC : 0);
    if (!ren_) return false;
    font_px_ = std::max(16, h / 16);
    font_ = TTF_OpenFont(kFont, font_px_);
    small_ = TTF_OpenFont(kFont, 14);
    if (font_) TTF_SetFontWrappedAlign(font_, TTF_WRAPPED_ALIGN_CENTER);
    if (!font_ || !small_) std::fprintf(stderr, "vorn-player: no font at %s: text is not drawn\n", kFont);
    SDL_SetRenderDrawColor(ren_, 0, 0, 0, 255);
    SDL_RenderClear(ren_);
    SDL_RenderPresent(ren_);
    return true;
}

void Screen::close() {
    if (tex_) SDL_DestroyTexture(tex_);
    if (font_) TTF_CloseFont(font_);
    if (small_) TTF_CloseFont(small_);
    if (ren_) SDL_DestroyRenderer(ren_);
    if (win_) SDL_DestroyWindow(win_);
    tex_ = nullptr;
    font_ = small_ = nullptr;
    ren_ = nullptr;
    win_ = nullptr;
}

namespace {

int round_up4(int n) { return (n + 3) / 4 * 4; }

}  // namespace

bool Screen::upload(const vorn_sample& s, int stream_w, int stream_h, double sar) {
    const bool nv12 = s.pix_fmt == VORN_PIX_FMT_NV12, bgra = s.pix_fmt == VORN_PIX_FMT_BGRA;
    if (!nv12 && !bgra && s.pix_fmt != VORN_PIX_FMT_YUV420P && s.pix_fmt != VORN_PIX_FMT_YUVJ420P)
        return false;
    // SDL's ARGB8888 is a 32-bit word: B, G, R, A in memory on this (little-endian) platform.
    const int fmt = bgra ? SDL_PIXELFORMAT_ARGB8888 : nv12 ? SDL_PIXELFORMAT_NV12 : SDL_PIXELFORMAT_IYUV;
    if (!tex_ || fmt != tex_fmt_ || s.width != tex_w_ || s.height != tex_h_) {
        if (tex_) SDL_DestroyTexture(tex_);
        tex_ = SDL_CreateTexture(ren_, static_cast<Uint32>(fmt), SDL_TEXTUREACCESS_STREAMING, s.width, s.height);
        if (!tex_) return false;
        tex_fmt_ = fmt;
        tex_w_ = s.width;
        tex_h_ = s.height;
    }
    // Full-range pictures (yuvj) convert with the JPEG matrix; the rest with
    // the one set_colour() chose.
    SDL_SetYUVConversionMode(s.pix_fmt == VORN_PIX_FMT_YUVJ420P ? SDL_YUV_CONVERSION_JPEG
                                                                : static_cast<SDL_YUV_CONVERSION_MODE>(matrix_));
    const int rc =
        bgra   ? SDL_UpdateTexture(tex_, nullptr, s.plane[0], s.linesize[0])
        : nv12 ? SDL_UpdateNVTexture(tex_, nullptr, s.plane[0], s.linesize[0], s.plane[1], s.linesize[1])
               : SDL_UpdateYUVTexture(tex_, nullptr, s.plane[0], s.linesize[0], s.plane[1], s.linesize[1],
                                      s.plane[2], s.linesize[2]);
    if (rc != 0) return false;
    // The engine scales a picture whose sides are not multiples of 4 up to
    // the next ones: the whole frame is the stream's picture, shown at the
    // stream's size. A frame of any other size comes from a filter that
    // resized it, and is its own picture.
    const bool is_stream_picture = stream_w > 0 && stream_h > 0 && s.width == round_up4(stream_w) &&
                                   s.height == round_up4(stream_h);
    pic_w_ = is_stream_picture ? stream_w : s.width;
    pic_h_ = is_stream_picture ? stream_h : s.height;
    aspect_ = static_cast<double>(pic_w_) * (sar > 0 ? sar : 1.0) / pic_h_;
    return true;
}

void Screen::set_colour(vorn_engine* e, int nth_video) {
    const std::string cs = vorn_stream_field(e, "video", nth_video, "color_space");
    const bool full = std::string(vorn_stream_field(e, "video", nth_video, "color_range")) == "pc";
    const bool bt601 = cs == "bt470bg" || cs == "smpte170m";
    const bool untagged = cs.empty() || cs == "unknown";
    // SDL has BT.601 and BT.709 at limited range and BT.601 at full range
    // (JPEG). Untagged limited-range pictures take SDL's automatic choice,
    // BT.601 up to 576 lines and BT.709 above, as ffplay leaves them. A
    // yuvj picture with no matrix named converts as JPEG (upload()).
    bool need_bgra = false;
    if (cs == "gbr") {  // RGB pictures: BGRA is the same colours, YUV would lose some
        need_bgra = true;
    } else if (full) {
        matrix_ = SDL_YUV_CONVERSION_JPEG;
        need_bgra = !bt601 && !untagged;
    } else if (cs == "bt709") {
        matrix_ = SDL_YUV_CONVERSION_BT709;
    } else if (bt601) {
        matrix_ = SDL_YUV_CONVERSION_BT601;
    } else if (untagged) {
        matrix_ = SDL_YUV_CONVERSION_AUTOMATIC;
    } else {
        need_bgra = true;
    }
    if (!need_bgra) return;
    // Any other matrix or range: the engine converts to BGRA as FFmpeg's
    // scale filter does. It reads the output formats as it converts each
    // picture: those from here on come as BGRA, any converted before show
    // through SDL's nearest conversion.
    hosts::ConfigText config;
    config.group("video")
        .set_bool("output_allow_nv12", false)
        .set_bool("output_allow_iyuv", false)
        .set_bool("output_allow_10bit", false)
        .set_bool("output_allow_bgra8", true);
    vorn_set_config(e, config.text().value_or("").c_str());
}

void Screen::size(int* w, int* h) const { SDL_GetWindowSize(win_, w, h); }

// Where the picture shows, upright: a quarter turn makes a tall picture of
// a wide one.
SDL_Rect Screen::video_rect() const {
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(ren_, &w, &h);
    const double aspect = is_sideways() ? 1.0 / aspect_ : aspect_;
    int vw = w, vh = static_cast<int>(std::lround(w / aspect));
    if (vh > h) {
        vh = h;
        vw = static_cast<int>(std::lround(h * aspect));
    }
    return {(w - vw) / 2, (h - vh) / 2, vw, vh};
}

void Screen::draw_cue(Cue& c, const SDL_Rect& vr, int lift) {
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(ren_, &w, &h);
    if (!c.tex) {
        SDL_Surface* surface = nullptr;
        if (c.bitmap) {
            surface = SDL_CreateRGBSurfaceWithFormatFrom(c.argb.data(), c.w, c.h, 32, c.w * 4,
                                                         SDL_PIXELFORMAT_ARGB8888);
        } else if (font_) {
            surface = outlined(font_, c.text, w * 9 / 10);
        }
        if (!surface) return;
        c.tex = SDL_CreateTextureFromSurface(ren_, surface);
        c.tex_w = surface->w;
        c.tex_h = surface->h;
        SDL_FreeSurface(surface);
        if (!c.tex) return;
        SDL_SetTextureBlendMode(c.tex, SDL_BLENDMODE_BLEND);
    }
    // Cues carry no position: they sit at the bottom of the picture, above
    // the progress bar while it shows, a bitmap scaled with the picture (its
    // canvas is the video's). They stay upright when the picture is turned,
    // the bitmap's pixels as large as the picture's.
    const int upright_w = is_sideways() ? pic_h_ : pic_w_;
    const double scale = c.bitmap && upright_w > 0 ? static_cast<double>(vr.w) / upright_w : 1.0;
    const int dw = static_cast<int>(c.tex_w * scale), dh = static_cast<int>(c.tex_h * scale);
    const int bottom = std::min(vr.y + vr.h, h - lift) - font_px_ / 2;
    SDL_Rect at{(w - dw) / 2, bottom - dh, dw, dh};
    SDL_RenderCopy(ren_, c.tex, nullptr, &at);
}

void Screen::draw_text(const std::string& text, int x, int y, SDL_Color color) {
    if (!small_) return;
    SDL_Surface* s = TTF_RenderUTF8_Blended(small_, text.c_str(), color);
    if (!s) return;
    SDL_Texture* t = SDL_CreateTextureFromSurface(ren_, s);
    SDL_Rect at{x, y, s->w, s->h};
    SDL_FreeSurface(s);
    if (!t) return;
    SDL_RenderCopy(ren_, t, nullptr, &at);
    SDL_DestroyTexture(t);
}

void Screen::render(std::vector<Cue>& cues, int shown, double picture_time, double clock, double duration,
                    bool osd) {
    SDL_SetRenderDrawColor(ren_, 0, 0, 0, 255);
    SDL_RenderClear(ren_);
    const SDL_Rect vr = video_rect();
    if (tex_ && rotation_ == 0) {
        SDL_RenderCopy(ren_, tex_, nullptr, &vr);
    } else if (tex_) {
        // SDL turns the target rectangle clockwise about its centre: for a
        // quarter turn it is the upright rectangle on its side, same centre.
        SDL_Rect target = vr;
        if (is_sideways()) target = {vr.x + (vr.w - vr.h) / 2, vr.y + (vr.h - vr.w) / 2, vr.h, vr.w};
        SDL_RenderCopyEx(ren_, tex_, nullptr, &target, rotation_, nullptr, SDL_FLIP_NONE);
    }
    for (Cue& c : cues)
        if (c.track == shown && c.start <= picture_time && picture_time < c.end) draw_cue(c, vr, osd ? kBarHeight : 0);
    if (!osd) return;
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(ren_, &w, &h);
    SDL_SetRenderDrawBlendMode(ren_, SDL_BLENDMODE_BLEND);
    SDL_Rect bar{0, h - kBarHeight, w, kBarHeight};
    SDL_SetRenderDrawColor(ren_, 0, 0, 0, 170);
    SDL_RenderFillRect(ren_, &bar);
    const double frac = duration > 0 ? std::clamp(clock / duration, 0.0, 1.0) : 0;
    SDL_Rect done{0, h - kBarHeight, static_cast<int>(w * frac), kBarHeight};
    SDL_SetRenderDrawColor(ren_, 90, 140, 220, 200);
    SDL_RenderFillRect(ren_, &done);
    draw_text(clock_text(clock) + " / " + clock_text(duration), 6, h - kBarHeight + 3, {255, 255, 255, 255});
}

bool Screen::screenshot(const char* path) {
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(ren_, &w, &h);
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 24, SDL_PIXELFORMAT_RGB24);
    if (!s) return false;
    bool ok = SDL_RenderReadPixels(ren_, nullptr, SDL_PIXELFORMAT_RGB24, s->pixels, s->pitch) == 0 &&
              SDL_SaveBMP(s, path) == 0;
    SDL_FreeSurface(s);
    return ok;
}

void Screen::toggle_fullscreen() {
    const bool full = (SDL_GetWindowFlags(win_) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0;
    SDL_SetWindowFullscreen(win_, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
}

bool Screen::on_bar(int, int y) const {
    int w = 0, h = 0;
    size(&w, &h);
    return y >= h - kBarHeight && y < h;
}

double Screen::bar_fraction(int x) const {
    int w = 0, h = 0;
    size(&w, &h);
    return w > 0 ? std::clamp(static_cast<double>(x) / w, 0.0, 1.0) : 0;
}

}  // namespace player
