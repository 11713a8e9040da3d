// vorn thumbs: a contact sheet of a file, frames at even intervals in a
// grid, each with its time, as one PNG picture. The frames are the engine's
// grabs; the rest is the tool's own: the layout, a small scaler that fits
// each grab into its tile, and the digits of the times. The hosts' writer
// (common/png_writer.h) writes the PNG.
#include <vorn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "engines.h"
#include "output.h"
#include "times.h"

#include "common/png_writer.h"
#include "common/ffmpeg_log.h"

namespace {

constexpr const char kUsage[] =
    "usage: vorn thumbs FILE OUT.png [--grid COLSxROWS] [--width W]\n"
    "                   [--config JSON]\n"
    "\n"
    "Makes a contact sheet of FILE: COLS x ROWS frames at even intervals,\n"
    "tile i (counted row by row from 0) showing the frame at\n"
    "duration x (i + 0.5) / (COLS x ROWS), the one a player shows then.\n"
    "Each tile keeps the picture's shape, sits in a 2-pixel dark grey frame\n"
    "and shows its time, HH:MM:SS.t (tenths of a second; milliseconds,\n"
    "HH:MM:SS.mmm, when the tiles are less than a tenth apart), in its lower\n"
    "left corner. The sheet is W pixels wide and as high as the rows need; it\n"
    "is written to OUT as PNG. Prints one line per tile, then one for the\n"
    "sheet:\n"
    "  tile ROW COL TIME LABEL\n"
    "  thumbs: COLSxROWS tiles of TWxTH -> OUT (SWxSH)\n"
    "with TIME in seconds, LABEL the time the tile shows, TWxTH the size of a\n"
    "tile's picture and SWxSH that of the sheet. A tile no frame reaches\n"
    "stays black and its line ends in \"no frame\" instead of a LABEL.\n"
    "\n"
    "options:\n"
    "  --grid COLSxROWS  the grid, 1 to 64 each way (default 4x4)\n"
    "  --width W         the width of the sheet in pixels (default 1280); each\n"
    "                    tile is about W / COLS wide, at least 8 pixels\n"
    "  --config JSON     configuration text applied at open; JSON that does\n"
    "                    not parse is an error (exit 2)\n"
    VORN_HOSTS_VERBOSE_HELP("         ")
    "\n"
    "Exit status: 0 success, 1 the file does not open, has no video stream\n"
    "or no known duration, no tile gets a frame, or OUT cannot be written,\n"
    "2 a bad command line (a bad grid or width, an OUT not ending in .png).\n";

constexpr OptionDef kOptions[] = {{"--grid", true}, {"--width", true}, {"--config", true}};

constexpr int kMaxGridSide = 64;
constexpr int kMaxWidth = 16384;
constexpr int kMaxHeight = 32768;
constexpr int kMinTileWidth = 8;
constexpr int kBorder = 2;
constexpr uint8_t kBorderGrey = 0x40;

struct PixelsFree {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
};

// 8-bit R, G, B pixels, rows `stride` bytes apart; borrowed memory.
struct RgbView {
    uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    size_t stride = 0;

    uint8_t* at(int x, int y) const {
        return pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3;
    }
    RgbView part(int x, int y, int w, int h) const { return {at(x, y), w, h, stride}; }
};

// ---- fitting a grab into its tile
// Separable: each output pixel is a weighted sum of source pixels along
// each axis. Shrinking (the usual case: a tile is a fraction of the
// picture) averages the source span the output pixel covers, by overlap,
// so that no source row or column is skipped; enlarging interpolates
// between the two nearest source pixels.

struct Taps {
    int first = 0;               // first source pixel
    std::vector<float> weights;  // of source pixels first, first + 1, ...; they sum to 1
};

std::vector<Taps> make_taps(int source_size, int target_size) {
    std::vector<Taps> taps(static_cast<size_t>(target_size));
    const double scale = static_cast<double>(source_size) / target_size;
    for (int o = 0; o < target_size; ++o) {
        Taps& t = taps[static_cast<size_t>(o)];
        if (scale >= 1.0) {
            const double begin = o * scale;
            const double end = std::min((o + 1) * scale, static_cast<double>(source_size));
            t.first = static_cast<int>(begin);
            for (int i = t.first; i < end; ++i) {
                const double covered = std::min(end, i + 1.0) - std::max(begin, static_cast<double>(i));
                t.weights.push_back(static_cast<float>(covered / (end - begin)));
            }
        } else {
            // Pixel centres line up: output centre o + 0.5 is source centre (o + 0.5) x scale.
            const double centre = std::clamp((o + 0.5) * scale - 0.5, 0.0, source_size - 1.0);
            t.first = static_cast<int>(centre);
            const auto next = static_cast<float>(centre - t.first);
            t.weights.push_back(1.0f - next);
            if (t.first + 1 < source_size) t.weights.push_back(next);
        }
    }
    return taps;
}

// Scales a BGRA picture into `target` (RGB). Per output row, the source rows
// it takes are summed first, then the columns: one row of sums is all the
// memory it needs, whatever the sizes.
void scale_bgra_to_rgb(const uint8_t* source, int width, int height, size_t stride, const RgbView& target) {
    const std::vector<Taps> rows = make_taps(height, target.height);
    const std::vector<Taps> cols = make_taps(width, target.width);
    std::vector<float> line(static_cast<size_t>(width) * 3);
    for (int y = 0; y < target.height; ++y) {
        std::fill(line.begin(), line.end(), 0.0f);
        const Taps& row_taps = rows[static_cast<size_t>(y)];
        for (size_t k = 0; k < row_taps.weights.size(); ++k) {
            const float weight = row_taps.weights[k];
            const uint8_t* in = source + static_cast<size_t>(row_taps.first + static_cast<int>(k)) * stride;
            for (int x = 0; x < width; ++x) {
                float* sum = &line[static_cast<size_t>(x) * 3];
                sum[0] += weight * in[x * 4 + 2];  // R
                sum[1] += weight * in[x * 4 + 1];  // G
                sum[2] += weight * in[x * 4 + 0];  // B
            }
        }
        for (int x = 0; x < target.width; ++x) {
            const Taps& col_taps = cols[static_cast<size_t>(x)];
            float rgb[3] = {};
            for (size_t k = 0; k < col_taps.weights.size(); ++k) {
                const float* sum = &line[static_cast<size_t>(col_taps.first + static_cast<int>(k)) * 3];
                for (int c = 0; c < 3; ++c) rgb[c] += col_taps.weights[k] * sum[c];
            }
            uint8_t* out = target.at(x, y);
            for (int c = 0; c < 3; ++c)
                out[c] = static_cast<uint8_t>(std::clamp(std::lround(rgb[c]), 0L, 255L));
        }
    }
}

// ---- the digits of the time labels: 5x7 cells, one byte a row, bit 4 leftmost

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kGlyphAdvance = kGlyphWidth + 1;
constexpr uint8_t kDigitGlyphs[10][kGlyphHeight] = {
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e},  // 0
    {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},  // 1
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f},  // 2
    {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},  // 3
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02},  // 4
    {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},  // 5
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e},  // 6
    {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e},  // 8
    {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},  // 9
};
constexpr uint8_t kColonGlyph[kGlyphHeight] = {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00};
constexpr uint8_t kDotGlyph[kGlyphHeight] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c};

const uint8_t* glyph_of(char c) {
    if (c >= '0' && c <= '9') return kDigitGlyphs[c - '0'];
    if (c == ':') return kColonGlyph;
    if (c == '.') return kDotGlyph;
    return nullptr;
}

// "00:01:02.3", or "00:01:02.345" when the tiles are closer than a tenth of
// a second, so that neighbours never show the same time: with whole seconds
// alone the tiles of a short clip would all read 00:00:00.
std::string label_text(int64_t ticks, bool has_milliseconds) {
    // Rounded to the millisecond, as the TIME of the tile's line is, then
    // cut to the digits shown, as a clock shows them.
    const int64_t ms = (std::max<int64_t>(ticks, 0) + 5000) / 10000;
    char text[40];
    if (has_milliseconds)
        std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                      static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                      static_cast<long long>(ms % 1000));
    else
        std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%lld", static_cast<long long>(ms / 3600000),
                      static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                      static_cast<long long>(ms % 1000 / 100));
    return text;
}

void fill_rect(const RgbView& rgb, int x, int y, int w, int h, uint8_t value) {
    for (int row = y; row < y + h; ++row) std::memset(rgb.at(x, row), value, static_cast<size_t>(w) * 3);
}

// White digits on a black box in the lower left corner of a tile, each font
// pixel drawn as scale x scale; nothing when the box does not fit.
void draw_label(const RgbView& tile, const std::string& text, int scale) {
    const int pad = scale;
    const int box_w = static_cast<int>(text.size()) * kGlyphAdvance * scale + pad;
    const int box_h = kGlyphHeight * scale + 2 * pad;
    if (box_w > tile.width || box_h > tile.height) return;
    const int box_y = tile.height - box_h;
    fill_rect(tile, 0, box_y, box_w, box_h, 0x00);
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t* glyph = glyph_of(text[i]);
        if (!glyph) continue;
        const int x0 = pad + static_cast<int>(i) * kGlyphAdvance * scale;
        for (int gy = 0; gy < kGlyphHeight; ++gy)
            for (int gx = 0; gx < kGlyphWidth; ++gx)
                if (glyph[gy] & (0x10 >> gx))
                    fill_rect(tile, x0 + gx * scale, box_y + pad + gy * scale, scale, scale, 0xff);
    }
}

// ---- the layout

struct Grid {
    int cols = 4;
    int rows = 4;
};

std::optional<int> parse_count(std::string_view text, int max) {
    const std::optional<int64_t> n = parse_digits(text);
    if (!n || *n < 1 || *n > max) return std::nullopt;
    return static_cast<int>(*n);
}

std::optional<Grid> parse_grid(std::string_view text) {
    const size_t x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    const std::optional<int> cols = parse_count(text.substr(0, x), kMaxGridSide);
    const std::optional<int> rows = parse_count(text.substr(x + 1), kMaxGridSide);
    if (!cols || !rows) return std::nullopt;
    return Grid{*cols, *rows};
}

// Tiles of one size, 2-pixel frames between and around them; what the
// width leaves over after whole tiles is shared by the left and right edge.
struct Layout {
    int tile_w = 0;
    int tile_h = 0;
    int sheet_w = 0;
    int sheet_h = 0;
    int left = 0;  // x of the first column of tiles

    int tile_x(int col) const { return left + col * (tile_w + kBorder); }
    int tile_y(int row) const { return kBorder + row * (tile_h + kBorder); }
};

int tile_width(const Grid& grid, int sheet_w) { return (sheet_w - (grid.cols + 1) * kBorder) / grid.cols; }

// "16:15" and the like; 1 for anything else or an unknown ratio.
double aspect_value(const char* ratio) {
    int num = 0;
    int den = 0;
    if (std::sscanf(ratio, "%d:%d", &num, &den) != 2 || num <= 0 || den <= 0) return 1.0;
    return static_cast<double>(num) / den;
}

// The tile height keeps the picture's displayed shape: its pixels widened by
// the stream's sample aspect ratio.
Layout make_layout(const Grid& grid, int sheet_w, int frame_w, int frame_h, double sample_aspect) {
    Layout layout;
    layout.tile_w = tile_width(grid, sheet_w);
    const double display_w = frame_w * sample_aspect;
    layout.tile_h = std::max(1, static_cast<int>(std::lround(layout.tile_w * frame_h / display_w)));
    layout.sheet_w = sheet_w;
    layout.sheet_h = grid.rows * layout.tile_h + (grid.rows + 1) * kBorder;
    const int spare = sheet_w - (grid.cols * layout.tile_w + (grid.cols + 1) * kBorder);
    layout.left = kBorder + spare / 2;
    return layout;
}

struct ThumbsOptions {
    const char* path = nullptr;
    const char* out_path = nullptr;
    Grid grid;
    int sheet_w = 1280;
    const char* user_json = nullptr;
};

// 0, or the exit status of a usage error.
int read_thumbs_options(const Args& args, ThumbsOptions& o) {
    if (const int rc = expect_positionals(args, 2, 2, "FILE and OUT")) return rc;
    o.path = args.positional[0];
    o.out_path = args.positional[1];
    const std::string_view out_name(o.out_path);
    const bool is_png_name = out_name.size() > 4 && (out_name.substr(out_name.size() - 4) == ".png" ||
                                                     out_name.substr(out_name.size() - 4) == ".PNG");
    if (!is_png_name) return usage_error(*args.command, "OUT must end in .png: '%s'", o.out_path);
    if (const char* text = args.value("--grid")) {
        const std::optional<Grid> parsed = parse_grid(text);
        if (!parsed)
            return usage_error(*args.command, "bad grid '%s' (COLSxROWS, 1 to %d each)", text, kMaxGridSide);
        o.grid = *parsed;
    }
    if (const char* text = args.value("--width")) {
        const std::optional<int> width = parse_count(text, kMaxWidth);
        if (!width) return usage_error(*args.command, "bad width '%s' (1 to %d pixels)", text, kMaxWidth);
        o.sheet_w = *width;
    }
    if (tile_width(o.grid, o.sheet_w) < kMinTileWidth)
        return usage_error(*args.command, "a sheet %d pixels wide leaves tiles narrower than %d pixels",
                           o.sheet_w, kMinTileWidth);
    o.user_json = args.value("--config");
    return 0;
}

// The contact sheet being filled. Its layout is known with the first frame,
// which gives the picture's size.
class Sheet {
  public:
    Sheet(const Grid& grid, int sheet_w, double sample_aspect)
        : grid_(grid), sheet_w_(sheet_w), sample_aspect_(sample_aspect) {}

    bool is_started() const { return is_started_; }
    const Layout& layout() const { return layout_; }

    // The layout for frames of `frame_w` x `frame_h`, and the sheet grey
    // with black tiles. Answers "" when it is there, else why not.
    std::string start(int frame_w, int frame_h) {
        is_started_ = true;
        layout_ = make_layout(grid_, sheet_w_, frame_w, frame_h, sample_aspect_);
        if (layout_.sheet_h > kMaxHeight)
            return "the sheet would be " + std::to_string(layout_.sheet_h) + " pixels high, more than " +
                   std::to_string(kMaxHeight);
        const size_t stride_bytes = static_cast<size_t>(layout_.sheet_w) * 3;
        pixels_.reset(new (std::nothrow) uint8_t[stride_bytes * static_cast<size_t>(layout_.sheet_h)]);
        if (!pixels_) return "out of memory";
        view_ = {pixels_.get(), layout_.sheet_w, layout_.sheet_h, stride_bytes};
        fill_rect(view_, 0, 0, view_.width, view_.height, kBorderGrey);
        const int tiles = grid_.cols * grid_.rows;
        for (int t = 0; t < tiles; ++t)
            fill_rect(view_, layout_.tile_x(t % grid_.cols), layout_.tile_y(t / grid_.cols), layout_.tile_w,
                      layout_.tile_h, 0x00);
        return "";
    }

    // A BGRA grab fitted into tile (row, col) with its time label. A later
    // frame of another size (a stream that changes size) is fitted into the
    // same tile.
    void place(int row, int col, const uint8_t* bgra, int width, int height, size_t stride,
               const std::string& label) {
        const RgbView tile =
            view_.part(layout_.tile_x(col), layout_.tile_y(row), layout_.tile_w, layout_.tile_h);
        scale_bgra_to_rgb(bgra, width, height, stride, tile);
        draw_label(tile, label, std::max(1, layout_.tile_w / 120));
    }

    std::string write(const char* path) const {
        hosts::PngPicture picture;
        picture.layout = hosts::PngPicture::Layout::kRgb;
        picture.width = view_.width;
        picture.height = view_.height;
        picture.rows = view_.pixels;
        picture.stride = view_.stride;
        return hosts::write_png(picture, path);
    }

  private:
    Grid grid_;
    int sheet_w_;
    double sample_aspect_;
    bool is_started_ = false;
    Layout layout_;
    std::unique_ptr<uint8_t[]> pixels_;
    RgbView view_;
};

enum class TileResult { kFilled, kNoFrame, kFailed };

// Grabs the frame of tile `i` into the sheet and prints its line. Prints
// the failure itself.
TileResult fill_tile(vorn_engine* e, Sheet& sheet, const Grid& grid, int i, int64_t duration_ticks,
                     bool has_milliseconds) {
    const int tiles = grid.cols * grid.rows;
    const int row = i / grid.cols;
    const int col = i % grid.cols;
    const auto target_ticks = static_cast<int64_t>(static_cast<double>(duration_ticks) * (i + 0.5) / tiles);
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    uint8_t* raw_pixels = nullptr;
    const int rc = vorn_grab_frame(e, target_ticks, 1, &width, &height, &stride, &raw_pixels);
    const std::unique_ptr<uint8_t, PixelsFree> pixels(raw_pixels);
    if (rc == VORN_EOF) {
        std::printf("tile %d %d %s no frame\n", row, col, seconds_text(target_ticks).c_str());
        return TileResult::kNoFrame;
    }
    if (rc < 0) {
        std::fflush(stdout);
        print_error("thumbs: grab at %s: %s", seconds_text(target_ticks).c_str(), pull_failure(e, rc).c_str());
        return TileResult::kFailed;
    }
    if (!sheet.is_started()) {
        if (const std::string why = sheet.start(width, height); !why.empty()) {
            print_error("thumbs: %s", why.c_str());
            return TileResult::kFailed;
        }
    }
    if (width <= 0 || height <= 0 || stride < width * 4) {
        std::fflush(stdout);
        print_error("thumbs: grab at %s: a %dx%d picture cannot be scaled", seconds_text(target_ticks).c_str(),
                    width, height);
        return TileResult::kFailed;
    }
    const std::string label = label_text(target_ticks, has_milliseconds);
    sheet.place(row, col, pixels.get(), width, height, static_cast<size_t>(stride), label);
    std::printf("tile %d %d %s %s\n", row, col, seconds_text(target_ticks).c_str(), label.c_str());
    return TileResult::kFilled;
}

int run_thumbs(const Args& args) {
    ThumbsOptions o;
    if (const int rc = read_thumbs_options(args, o)) return rc;
    // Each tile is a grab that decodes up to a GOP, so the sheet keeps the
    // library's decoder threads (one per core). Measured, the default 4x4
    // sheet, max_decoder_threads 0 / 1 / 2:
    //   1080p H.264, GOP 250:  2 cores 5.25 / 7.68 / 4.88 s, 15 cores 2.47 / 8.27 / 5.09 s
    //   the 640x360 sample:    2 cores  335 /  364 /  342 ms, 15 cores  352 /  351 /  332 ms
    EnginePtr engine = open_media(o.path, o.user_json);
    if (!engine) return kExitFailure;
    vorn_engine* e = engine.get();
    if (!is_config_accepted(e, o.user_json)) return kExitUsage;
    const int video_index = vorn_stream_selected(e, "video");
    if (video_index < 0) {
        print_error("thumbs: %s has no video stream", o.path);
        return kExitFailure;
    }
    const int64_t duration_ticks = vorn_duration_ticks(e);
    if (duration_ticks <= 0) {
        print_error("thumbs: %s has no known duration to spread the tiles over", o.path);
        return kExitFailure;
    }
    const int tiles = o.grid.cols * o.grid.rows;
    const bool has_milliseconds = duration_ticks / tiles < kTicksPerSecond / 10;
    Sheet sheet(o.grid, o.sheet_w, aspect_value(vorn_stream_field(e, "all", video_index, "sar")));
    int filled = 0;
    for (int i = 0; i < tiles; ++i) {
        const TileResult result = fill_tile(e, sheet, o.grid, i, duration_ticks, has_milliseconds);
        if (result == TileResult::kFailed) return kExitFailure;
        filled += result == TileResult::kFilled;
    }
    std::fflush(stdout);
    if (filled == 0) {
        print_error("thumbs: no frame reaches any tile of %s", o.path);
        return kExitFailure;
    }
    if (const std::string why = sheet.write(o.out_path); !why.empty()) {
        print_error("thumbs: cannot write %s: %s", o.out_path, why.c_str());
        return kExitFailure;
    }
    const Layout& layout = sheet.layout();
    std::printf("thumbs: %dx%d tiles of %dx%d -> %s (%dx%d)\n", o.grid.cols, o.grid.rows, layout.tile_w,
                layout.tile_h, o.out_path, layout.sheet_w, layout.sheet_h);
    return kExitOk;
}

}  // namespace

const Command kThumbsCommand = {
    .name = "thumbs",
    .summary = "make a contact sheet of frames at even intervals",
    .usage = kUsage,
    .options = kOptions,
    .run = run_thumbs,
};
