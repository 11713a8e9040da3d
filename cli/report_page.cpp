// The page of vorn report: one HTML page that shows a file instead of
// describing it: the information document as tables, a timeline of every
// packet with the cues and chapters as spans, the bit rate, the GOPs, how
// the streams interleave in the file, the audio envelope and thumbnails.
//
// One packet-mode pass reads every selected video and audio stream; a cue
// pull reads each subtitle stream; nothing is decoded but the thumbnails
// and the envelope. The page needs nothing besides itself: styles, plots and
// the small script that shows hover details are inline, pictures are data:
// URIs. The plots are drawn per pixel column (the packets falling into a
// column are summed, their spread drawn as one stroke), so a two-hour file
// gives a page of about the size of a short one.
#include "report_page.h"

#include <vorn.h>
#include <zlib.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "common/config_json.h"
#include "engines.h"
#include "output.h"
#include "times.h"

namespace {

constexpr int kThumbWidth = 160;
// Plot widths in SVG user units, which are pixels at the page's width.
constexpr int kPlotWidth = 1000;
constexpr int kTimelineHeight = 36;
constexpr int kRateHeight = 120;
constexpr int kInterleaveHeight = 300;

constexpr const char* kColours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                    "#9467bd", "#8c564b", "#e377c2", "#17becf"};

// One packet as the pass saw it. `order` is its place in the file among the
// packets of the streams read (0 for the first one demuxed).
struct Packet {
    int stream = 0;
    int64_t pts = 0;
    int64_t duration = 0;
    int64_t size = 0;
    bool is_key = false;
    int64_t order = 0;
};

struct Track {
    int index = 0;
    std::string kind;
    std::string codec;
    const char* colour = "";
    std::vector<Packet> packets;  // in the order handed out
    // Demux positions of this stream's packets read into its queue but not
    // handed out yet, oldest first.
    std::deque<int64_t> pending;
    // H.264 and HEVC: the bytes of the parameter sets the first packet
    // handed out begins with (see remove_parameter_set_prefix).
    int64_t leading_parameter_sets = 0;
};

bool is_start_code_codec(const Track& t) { return t.kind == "video" && (t.codec == "h264" || t.codec == "hevc"); }

// The bytes of the parameter set units at the start of a packet in
// start-code form (4-byte start codes, as the engine writes them).
int64_t leading_parameter_sets(const uint8_t* data, int64_t size, bool is_hevc) {
    const auto is_start = [&](int64_t at) {
        return at + 4 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 && data[at + 3] == 1;
    };
    int64_t at = 0;
    while (is_start(at) && at + 4 < size) {
        const int type = is_hevc ? (data[at + 4] >> 1) & 0x3f : data[at + 4] & 0x1f;
        const bool is_parameter_set = is_hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
        if (!is_parameter_set) break;
        int64_t next = at + 4;
        while (next < size && !is_start(next)) ++next;
        at = next;
    }
    return at;
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Adds `word` to a space-separated list.
void append_word(std::string& list, const std::string& word) {
    if (!list.empty()) list += ' ';
    list += word;
}

std::string format(const char* fmt, auto... values) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, fmt, values...);
    return buffer;
}

std::string base64(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t b0 = bytes[i];
        const uint32_t b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        const uint32_t b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
        const uint32_t group = b0 << 16 | b1 << 8 | b2;
        out += kDigits[group >> 18 & 63];
        out += kDigits[group >> 12 & 63];
        out += i + 1 < bytes.size() ? kDigits[group >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return out;
}

// ---- the pass

// The queued packet count of a stream.
int32_t queued_packets(vorn_engine* e, int index) {
    int32_t counts[2] = {};
    return vorn_buffer_status(e, index, counts) == VORN_OK ? counts[0] : 0;
}

// Reads every packet of the tracks. The engine hands packets out in time
// order, not in the order of the file; that order is recovered from the
// queues: the packets a pull brought into the other streams' queues were
// read before the packet it went for, and each queue hands its packets out
// in the order they came.
bool read_packets(vorn_engine* e, std::vector<Track>& tracks, int64_t duration) {
    std::map<int, Track*> by_index;
    for (Track& t : tracks) by_index[t.index] = &t;
    std::vector<int32_t> before(tracks.size());
    int64_t next_order = 0;
    ProgressBar bar;
    for (;;) {
        for (size_t i = 0; i < tracks.size(); ++i) before[i] = queued_packets(e, tracks[i].index);
        int index = -1;
        vorn_sample sample{};
        const int rc = vorn_next_any(e, &index, &sample);
        if (rc == VORN_EOF) break;
        if (rc < 0) {
            bar.finish();
            print_error("report: reading stream %d: %s", index, pull_failure(e, rc).c_str());
            return false;
        }
        const auto found = by_index.find(index);
        if (found == by_index.end()) continue;
        Track* pulled = found->second;
        // The other streams' new packets first, then the pulled stream's own.
        for (size_t i = 0; i < tracks.size(); ++i) {
            if (&tracks[i] == pulled) continue;
            const int32_t added = queued_packets(e, tracks[i].index) - before[i];
            for (int32_t k = 0; k < added; ++k) tracks[i].pending.push_back(next_order++);
        }
        const size_t pulled_slot = static_cast<size_t>(pulled - tracks.data());
        const int32_t added = queued_packets(e, pulled->index) - before[pulled_slot] + 1;
        for (int32_t k = 0; k < added; ++k) pulled->pending.push_back(next_order++);
        Packet p;
        p.stream = index;
        p.pts = sample.pts_ticks;
        p.duration = sample.duration_ticks;
        p.size = sample.size;
        p.is_key = sample.keyframe != 0;
        if (pulled->packets.empty() && is_start_code_codec(*pulled) && sample.data)
            pulled->leading_parameter_sets = leading_parameter_sets(sample.data, sample.size, pulled->codec == "hevc");
        if (pulled->pending.empty()) {
            p.order = next_order++;
        } else {
            p.order = pulled->pending.front();
            pulled->pending.pop_front();
        }
        pulled->packets.push_back(p);
        bar.update(sample.pts_ticks, duration);
    }
    bar.finish();
    return true;
}

// ---- the information document

std::string json_text(const rapidjson::Value& v) {
    if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
    if (v.IsNull()) return "";
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    v.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// An object as rows of name and value; an array of objects as a table with
// a column per member any of them has.
void append_json_table(std::string& html, const rapidjson::Value& v) {
    if (v.IsObject()) {
        html += "<table class=\"kv\">";
        for (const auto& m : v.GetObject())
            html += "<tr><th>" + escaped(m.name.GetString()) + "</th><td>" + escaped(json_text(m.value)) +
                    "</td></tr>";
        html += "</table>\n";
        return;
    }
    if (v.IsArray() && !v.Empty() && v[0].IsObject()) {
        std::vector<std::string> columns;
        for (const auto& row : v.GetArray()) {
            if (!row.IsObject()) continue;
            for (const auto& m : row.GetObject()) {
                const std::string name = m.name.GetString();
                if (std::find(columns.begin(), columns.end(), name) == columns.end()) columns.push_back(name);
            }
        }
        html += "<table class=\"grid\"><tr>";
        for (const std::string& c : columns) html += "<th>" + escaped(c) + "</th>";
        html += "</tr>";
        for (const auto& row : v.GetArray()) {
            html += "<tr>";
            for (const std::string& c : columns) {
                const auto m = row.IsObject() ? row.FindMember(c.c_str()) : row.MemberEnd();
                html += "<td>" +
                        (row.IsObject() && m != row.MemberEnd() ? escaped(json_text(m->value)) : "") +
                        "</td>";
            }
            html += "</tr>";
        }
        html += "</table>\n";
        return;
    }
    html += "<p>" + (v.IsArray() && v.Empty() ? std::string("none") : escaped(json_text(v))) + "</p>\n";
}

void append_information(std::string& html, const char* json) {
    html += "<h2>Information</h2>\n";
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(json);
    if (doc.HasParseError() || !doc.IsObject()) {
        html += "<pre>" + escaped(json) + "</pre>\n";
        return;
    }
    for (const auto& m : doc.GetObject()) {
        html += "<h3>" + escaped(m.name.GetString()) + "</h3>\n";
        append_json_table(html, m.value);
    }
}

// ---- plots

// What the hover script reads off a plot: the x axis (time in seconds up
// to x_max, or packets of the file with is_time false) and, for plots of one
// value per column, those values as text and their unit.
struct Axis {
    double x_max = 0;
    bool is_time = true;
    std::string values;
    const char* unit = "";
};

Axis time_axis(int64_t span) { return {ticks_to_seconds(span), true, "", ""}; }

// The plot's <title> is its label, shown by the browser itself on hover; the
// script adds the time and value under the pointer.
std::string svg_open(const char* cls, int height, const std::string& label, const Axis& axis) {
    std::string out = format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"%s\" width=\"%d\" height=\"%d\" "
        "viewBox=\"0 0 %d %d\" role=\"img\" data-x-max=\"%.3f\" data-x-unit=\"%s\"",
        cls, kPlotWidth, height, kPlotWidth, height, axis.x_max, axis.is_time ? "s" : "packet");
    if (!axis.values.empty())
        out += " data-values=\"" + axis.values + "\" data-unit=\"" + escaped(axis.unit) + "\"";
    return out + " aria-label=\"" + escaped(label) + "\"><title>" + escaped(label) + "</title>";
}

// A time range with what it is (a chapter's title, a cue's text).
struct Span {
    int64_t start = 0;
    int64_t length = 0;
    std::string label;
};

// Spans as shaded rectangles. Spans that meet in one pixel column are drawn
// as one rectangle, its title naming how many it holds and the first of them,
// so that thousands of cues of a film stay a thousand rectangles at most.
void append_spans(std::string& html, const std::vector<Span>& spans, int64_t span, int height,
                  const char* cls, const char* what);

int column_of(int64_t ticks, int64_t span) {
    if (span <= 0) return 0;
    const double x = static_cast<double>(ticks) / static_cast<double>(span) * kPlotWidth;
    return std::clamp(static_cast<int>(x), 0, kPlotWidth - 1);
}

// A stream of key frames alone (most audio) has nothing to mark or list:
// its key frame times would be every packet's, megabytes on a long file.
bool is_all_keys(const Track& t) {
    return std::all_of(t.packets.begin(), t.packets.end(), [](const Packet& p) { return p.is_key; });
}

void append_spans(std::string& html, const std::vector<Span>& spans, int64_t span, int height,
                  const char* cls, const char* what) {
    size_t i = 0;
    while (i < spans.size()) {
        const int x0 = column_of(spans[i].start, span);
        int x1 = std::max(x0 + 1, column_of(spans[i].start + spans[i].length, span));
        size_t j = i + 1;
        while (j < spans.size() && column_of(spans[j].start, span) < x1) {
            x1 = std::max(x1, std::max(column_of(spans[j].start, span) + 1,
                                       column_of(spans[j].start + spans[j].length, span)));
            ++j;
        }
        std::string title = seconds_text(spans[i].start) + " to " +
                            seconds_text(spans[i].start + spans[i].length) + " s";
        if (!spans[i].label.empty()) title += ": " + spans[i].label;
        if (j - i > 1) title = format("%zu %s from ", j - i, what) + title;
        html += format("<rect x=\"%d\" y=\"0\" width=\"%d\" height=\"%d\" class=\"%s\"><title>", x0, x1 - x0,
                       height, cls) +
                escaped(title) + "</title></rect>";
        i = j;
    }
}

// Every packet a grey tick, key frames red, chapters as shaded spans.
void append_timeline(std::string& html, const Track& t, int64_t span, const std::vector<Span>& chapters) {
    std::vector<int> count(kPlotWidth);
    std::vector<int> keys(kPlotWidth);
    for (const Packet& p : t.packets) {
        const int x = column_of(p.pts, span);
        ++count[static_cast<size_t>(x)];
        if (p.is_key) ++keys[static_cast<size_t>(x)];
    }
    if (is_all_keys(t)) std::fill(keys.begin(), keys.end(), 0);
    html += svg_open("timeline", kTimelineHeight, format("timeline of stream %d (%s)", t.index, t.kind.c_str()),
                     time_axis(span));
    append_spans(html, chapters, span, kTimelineHeight, "chapter", "chapters");
    std::string ticks;
    std::string key_ticks;
    for (int x = 0; x < kPlotWidth; ++x) {
        if (count[static_cast<size_t>(x)] > 0) ticks += format("M%d.5 8V%d", x, kTimelineHeight);
        if (keys[static_cast<size_t>(x)] > 0) key_ticks += format("M%d.5 0V%d", x, kTimelineHeight);
    }
    if (!ticks.empty())
        html += "<path d=\"" + ticks + "\" stroke=\"" + t.colour + "\" stroke-opacity=\"0.5\"/>";
    if (!key_ticks.empty()) html += "<path d=\"" + key_ticks + "\" stroke=\"#d00\" stroke-width=\"2\"/>";
    html += "</svg>\n";
}

// Bits per second of presentation time, second 0 starting at time 0 (the
// first picture). A stream that starts a little before the picture (audio
// priming, say) has those packets counted in second 0, so that every byte
// is in some second.
std::vector<int64_t> bits_per_second(const Track& t) {
    std::vector<int64_t> bits;
    for (const Packet& p : t.packets) {
        const auto second = static_cast<size_t>(std::max<int64_t>(p.pts, 0) / kTicksPerSecond);
        if (bits.size() <= second) bits.resize(second + 1);
        bits[second] += p.size * 8;
    }
    return bits;
}

// Values spread over at most kPlotWidth columns: one value a column while
// they fit, else the highest of the values each column covers, so that a
// peak never drops out of a long file's plot.
template <typename T>
std::vector<T> column_maxima(const std::vector<T>& values) {
    const size_t n = values.size();
    const size_t columns = std::min<size_t>(n, kPlotWidth);
    std::vector<T> maxima;
    maxima.reserve(columns);
    for (size_t c = 0; c < columns; ++c) {
        const size_t first = c * n / columns;
        const size_t last = std::max(first + 1, (c + 1) * n / columns);
        maxima.push_back(*std::max_element(values.begin() + static_cast<ptrdiff_t>(first),
                                           values.begin() + static_cast<ptrdiff_t>(last)));
    }
    return maxima;
}

void append_bit_rate(std::string& html, const Track& t, const std::vector<int64_t>& bits) {
    const int64_t peak = bits.empty() ? 0 : *std::max_element(bits.begin(), bits.end());
    html += format("<p>Stream %d: peak %.1f kbit/s</p>\n", t.index, static_cast<double>(peak) / 1000.0);
    // One bar per second, or per column for a long file.
    const std::vector<int64_t> bars = column_maxima(bits);
    Axis axis{static_cast<double>(bits.size()), true, "", "kbit/s"};
    for (const int64_t b : bars)
        append_word(axis.values, format("%.1f", static_cast<double>(b) / 1000.0));
    html += svg_open("rate", kRateHeight, format("bit rate of stream %d", t.index), axis);
    if (peak > 0) {
        const double bar_w = static_cast<double>(kPlotWidth) / static_cast<double>(bars.size());
        std::string d;
        for (size_t c = 0; c < bars.size(); ++c) {
            const int64_t v = bars[c];
            const double h = static_cast<double>(v) / static_cast<double>(peak) * (kRateHeight - 4);
            d += format("M%.2f %dh%.2fv%.2fh%.2fz", static_cast<double>(c) * bar_w, kRateHeight, bar_w, -h,
                        -bar_w);
        }
        html += "<path d=\"" + d + "\" fill=\"" + t.colour + "\"/>";
    }
    html += "</svg>\n";
}

// The packets of a track in presentation order.
std::vector<Packet> in_time_order(const Track& t) {
    std::vector<Packet> by_time = t.packets;
    std::stable_sort(by_time.begin(), by_time.end(),
                     [](const Packet& a, const Packet& b) { return a.pts < b.pts; });
    return by_time;
}

std::vector<int64_t> key_frame_times(const Track& t) {
    std::vector<int64_t> times;
    for (const Packet& p : in_time_order(t))
        if (p.is_key) times.push_back(p.pts);
    return times;
}

// GOP lengths in packets and seconds, key frame to key frame, in
// presentation order.
void append_gops(std::string& html, const Track& t) {
    const std::vector<Packet> by_time = in_time_order(t);
    std::vector<int64_t> key_times;
    std::vector<int> key_slots;
    for (size_t i = 0; i < by_time.size(); ++i) {
        if (!by_time[i].is_key) continue;
        key_times.push_back(by_time[i].pts);
        key_slots.push_back(static_cast<int>(i));
    }
    html += format("<h3>Stream %d: %zu key frames</h3>\n", t.index, key_times.size());
    if (key_times.size() < 2) return;
    int min_frames = INT32_MAX;
    int max_frames = 0;
    int64_t min_ticks = INT64_MAX;
    int64_t max_ticks = 0;
    for (size_t i = 1; i < key_times.size(); ++i) {
        min_frames = std::min(min_frames, key_slots[i] - key_slots[i - 1]);
        max_frames = std::max(max_frames, key_slots[i] - key_slots[i - 1]);
        min_ticks = std::min(min_ticks, key_times[i] - key_times[i - 1]);
        max_ticks = std::max(max_ticks, key_times[i] - key_times[i - 1]);
    }
    html +=
        format("<table class=\"kv\"><tr><th>GOP frames</th><td>%d to %d</td></tr>", min_frames, max_frames);
    html += "<tr><th>GOP seconds</th><td>" + seconds_text(min_ticks) + " to " + seconds_text(max_ticks) +
            "</td></tr></table>\n";
}

struct Lead {
    int ahead = -1;   // the stream that runs ahead
    int behind = -1;  // the one it runs ahead of
    int64_t ticks = 0;
    int64_t order = 0;  // where in the file
};

// For each packet of a stream B, in file order: how far the latest time
// another stream A has reached lies beyond B's packet. A player that wants
// B's packet must hold that much of A in its queues by then.
Lead largest_lead(const std::vector<Packet>& in_file_order) {
    std::map<int, int64_t> reached;
    Lead lead;
    for (const Packet& p : in_file_order) {
        for (const auto& [stream, time] : reached) {
            if (stream == p.stream || time - p.pts <= lead.ticks) continue;
            lead = {stream, p.stream, time - p.pts, p.order};
        }
        auto [it, is_new] = reached.emplace(p.stream, p.pts);
        if (!is_new) it->second = std::max(it->second, p.pts);
    }
    return lead;
}

void append_interleaving(std::string& html, const std::vector<Track>& tracks,
                         const std::vector<Packet>& in_file_order, int64_t span) {
    const auto total = static_cast<int64_t>(in_file_order.size());
    html += "<h2>Interleaving</h2>\n";
    const Lead lead = largest_lead(in_file_order);
    if (lead.ahead >= 0)
        html += format("<p id=\"lead\" data-lead-ticks=\"%" PRId64 "\">Largest lead: stream %d runs ",
                       lead.ticks, lead.ahead) +
                seconds_text(lead.ticks) +
                format(" s ahead of stream %d (at packet %" PRId64 " of the file).</p>\n", lead.behind,
                       lead.order);
    else
        html += "<p id=\"lead\" data-lead-ticks=\"0\">No stream runs ahead of another.</p>\n";
    html += svg_open("interleave", kInterleaveHeight, "presentation time against place in the file",
                     {static_cast<double>(total), false, "", ""});
    const auto y_of = [&](int64_t pts) {
        const double f = span > 0 ? static_cast<double>(pts) / static_cast<double>(span) : 0.0;
        return (kInterleaveHeight - 2) - std::clamp(f, 0.0, 1.0) * (kInterleaveHeight - 4);
    };
    for (const Track& t : tracks) {
        // Per column of file order: the lowest and highest time of the stream.
        std::vector<int64_t> low(kPlotWidth, INT64_MAX);
        std::vector<int64_t> high(kPlotWidth, INT64_MIN);
        for (const Packet& p : t.packets) {
            const int x = column_of(p.order, total);
            low[static_cast<size_t>(x)] = std::min(low[static_cast<size_t>(x)], p.pts);
            high[static_cast<size_t>(x)] = std::max(high[static_cast<size_t>(x)], p.pts);
        }
        std::string d;
        for (int x = 0; x < kPlotWidth; ++x) {
            if (high[static_cast<size_t>(x)] == INT64_MIN) continue;
            const double y0 = y_of(low[static_cast<size_t>(x)]);
            const double y1 = y_of(high[static_cast<size_t>(x)]);
            d += format("M%d.5 %.1fV%.1f", x, y0 + 1.0, y1 - 1.0);
        }
        if (!d.empty()) html += "<path d=\"" + d + "\" stroke=\"" + t.colour + "\" stroke-width=\"2\"/>";
    }
    html += "</svg>\n<p class=\"legend\">";
    for (const Track& t : tracks)
        html += format("<span style=\"color:%s\">&#9632;</span> stream %d (%s) ", t.colour, t.index,
                       escaped(t.kind).c_str());
    html += "</p>\n";
}

// ---- the audio envelope

constexpr int kEnvelopeHeight = 60;
constexpr int kWindowsPerSecond = 10;

// RMS per 100 ms per channel of the decoded S16 samples, full scale 1.0;
// windows counted in samples from the first one.
struct Envelope {
    int stream = -1;
    int channels = 0;
    std::vector<std::vector<float>> rms;  // [channel][window]
};

Envelope read_envelope(const char* path, const char* user_json, int64_t duration) {
    Envelope env;
    EnginePtr engine = open_media(path, user_json);
    if (!engine) return env;
    vorn_engine* e = engine.get();
    vorn_select_stream(e, "video", -1);
    const int audio = vorn_stream_selected(e, "audio");
    if (audio < 0) return env;
    std::vector<double> sums;
    int64_t window_fill = 0;
    int64_t window_size = 0;
    ProgressBar bar;
    const auto close_window = [&] {
        for (int c = 0; c < env.channels; ++c)
            env.rms[static_cast<size_t>(c)].push_back(static_cast<float>(
                std::sqrt(sums[static_cast<size_t>(c)] / static_cast<double>(window_fill)) / 32768.0));
        std::fill(sums.begin(), sums.end(), 0.0);
        window_fill = 0;
    };
    for (;;) {
        vorn_sample sample{};
        if (vorn_next_sample(e, audio, &sample) != VORN_OK) break;
        if (sample.sample_fmt != VORN_SAMPLE_FMT_S16 || sample.channels <= 0 || sample.sample_rate <= 0)
            break;
        if (env.channels == 0) {
            env.stream = audio;
            env.channels = sample.channels;
            env.rms.resize(static_cast<size_t>(env.channels));
            sums.assign(static_cast<size_t>(env.channels), 0.0);
            window_size = std::max(1, sample.sample_rate / kWindowsPerSecond);
        }
        // A stream that changes its layout midway keeps the first layout's
        // channels; the rest of its samples are left out.
        if (sample.channels != env.channels) break;
        const auto* pcm = reinterpret_cast<const int16_t*>(sample.data);
        for (int32_t i = 0; i < sample.nb_samples; ++i) {
            for (int c = 0; c < env.channels; ++c) {
                const double v =
                    pcm[static_cast<size_t>(i) * static_cast<size_t>(env.channels) + static_cast<size_t>(c)];
                sums[static_cast<size_t>(c)] += v * v;
            }
            if (++window_fill == window_size) close_window();
        }
        bar.update(sample.pts_ticks, duration);
    }
    if (window_fill > 0) close_window();
    bar.finish();
    return env;
}

void append_envelope(std::string& html, const Envelope& env) {
    if (env.channels == 0) return;
    const size_t windows = env.rms[0].size();
    html += "<h2>Audio envelope</h2>\n";
    html += format(
        "<p id=\"envelope\" data-stream=\"%d\" data-channels=\"%d\" data-windows=\"%zu\">Stream %d: RMS "
        "per 100 ms, %d channels; a column shows the loudest window in it.</p>\n",
        env.stream, env.channels, windows, env.stream, env.channels);
    for (int c = 0; c < env.channels; ++c) {
        const std::vector<float>& rms = env.rms[static_cast<size_t>(c)];
        const std::vector<float> bars = column_maxima(rms);
        Axis axis{static_cast<double>(rms.size()) / kWindowsPerSecond, true, "", "RMS"};
        for (const float v : bars)
            append_word(axis.values, format("%.3f", static_cast<double>(v)));
        html += svg_open("envelope", kEnvelopeHeight, format("audio envelope of channel %d", c), axis);
        std::string d;
        const double bar_w =
            bars.empty() ? 0.0 : static_cast<double>(kPlotWidth) / static_cast<double>(bars.size());
        for (size_t x = 0; x < bars.size(); ++x) {
            const float v = bars[x];
            // Drawn from the middle line both ways, as a waveform view shows it.
            const double h = std::clamp(static_cast<double>(v), 0.0, 1.0) * (kEnvelopeHeight - 2);
            d += format("M%.2f %.2fh%.2fv%.2fh%.2fz", static_cast<double>(x) * bar_w,
                        (kEnvelopeHeight - h) / 2, bar_w, h, -bar_w);
        }
        if (!d.empty()) html += "<path d=\"" + d + "\" fill=\"#2ca02c\"/>";
        html += "</svg>\n";
    }
}

// ---- thumbnails

// FFmpeg's AV_DISPOSITION_ATTACHED_PIC, the bit of the disposition number.
constexpr long kAttachedPicture = 0x400;

// A cover picture: one picture kept beside the media, never demuxed among
// its packets, so it stays out of the pass and is the one thumbnail.
bool is_cover_picture(vorn_engine* e, int index) {
    return (std::strtol(vorn_stream_field(e, "all", index, "disposition"), nullptr, 10) & kAttachedPicture) !=
           0;
}

struct Thumb {
    int64_t ticks = 0;
    std::string label;  // the chapter it starts
    std::string uri;    // empty when no frame reached the time
};

void put_chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(data.size() >> shift));
    const size_t at = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, png.data() + at, static_cast<uInt>(png.size() - at));
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(crc >> shift));
}

// An RGB picture as a deflated PNG (the tool's own PNG writer stores its
// rows uncompressed, which would make every thumbnail of the page several
// times larger). Each row is filtered against the pixel to its left, which
// suits the smooth areas of a frame; empty when zlib fails.
std::vector<uint8_t> deflated_png(const uint8_t* rows, size_t stride, int width, int height) {
    const size_t row_bytes = static_cast<size_t>(width) * 3;
    std::vector<uint8_t> raw;
    raw.reserve((row_bytes + 1) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = rows + static_cast<size_t>(y) * stride;
        raw.push_back(1);  // filter type Sub
        for (size_t i = 0; i < row_bytes; ++i)
            raw.push_back(static_cast<uint8_t>(row[i] - (i >= 3 ? row[i - 3] : 0)));
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) return {};
    packed.resize(packed_size);
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> header;
    for (const int v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<uint8_t>(v >> shift));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no interlace
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", {});
    return png;
}

// The times of the strip: the chapter starts when the file has chapters
// (the first `count` of them), else `count` even times, each in the middle
// of its share of the duration.
std::vector<Thumb> thumb_times(int count, int64_t duration, const std::vector<Span>& chapters, int64_t last_frame) {
    std::vector<Thumb> thumbs;
    if (!chapters.empty()) {
        for (const Span& c : chapters) {
            if (static_cast<int>(thumbs.size()) == count) break;
            thumbs.push_back({std::clamp<int64_t>(c.start, 0, last_frame), c.label, ""});
        }
        return thumbs;
    }
    for (int i = 0; i < count; ++i)
        thumbs.push_back({std::min(static_cast<int64_t>(static_cast<double>(duration) * (i + 0.5) / count), last_frame),
                          "", ""});
    return thumbs;
}

// An accurate seek hands out the first frame at or after its target, so no
// time lies past `last_frame`, the last video packet's.
std::vector<Thumb> grab_thumbs(const char* path, const char* user_json, int count, int64_t duration,
                               const std::vector<Span>& chapters, int64_t last_frame) {
    std::vector<Thumb> thumbs;
    if (count <= 0 || duration <= 0) return thumbs;
    // The engine scales and converts each frame to RGB; only the thumbnail's
    // height is ours, from the display shape, so anamorphic pictures stay
    // in shape.
    EnginePtr probe = open_media(path, probe_config(user_json).c_str());
    if (!probe) return thumbs;
    const int video = vorn_stream_selected(probe.get(), "video");
    if (video < 0) return thumbs;
    int dar_w = 0;
    int dar_h = 0;
    if (std::sscanf(vorn_stream_field(probe.get(), "all", video, "dar"), "%d:%d", &dar_w, &dar_h) != 2 ||
        dar_w <= 0 || dar_h <= 0) {
        dar_w = 16;
        dar_h = 9;
    }
    const bool is_cover = is_cover_picture(probe.get(), video);
    if (is_cover) count = 1;
    probe.reset();
    const int height =
        std::max(2, static_cast<int>(std::lround(static_cast<double>(kThumbWidth) * dar_h / dar_w)));
    const std::string ours = hosts::ConfigText()
                                 .group("video")
                                 .set_bool("output_allow_nv12", false)
                                 .set_bool("output_allow_iyuv", false)
                                 .set_bool("output_allow_10bit", false)
                                 .set_bool("output_allow_bgra8", false)
                                 .set_bool("output_allow_rgb24", true)
                                 .set_int("output_width", kThumbWidth)
                                 .set_int("output_height", height)
                                 .set_string("output_interpolation", "area")
                                 .text()
                                 .value_or(std::string());
    const std::string config = config_with(user_json, ours);
    const auto open_for_thumbs = [&] {
        EnginePtr opened = open_media(path, config.c_str());
        if (opened) vorn_select_stream(opened.get(), "audio", -1);
        return opened;
    };
    EnginePtr engine = open_for_thumbs();
    if (!engine) return thumbs;
    const auto grab = [&](vorn_engine* e, int64_t ticks) {
        vorn_sample s{};
        int64_t position = 0;
        if (seek_engine(e, ticks, false, &position) < 0 || vorn_next_sample(e, video, &s) != VORN_OK ||
            s.pix_fmt != VORN_PIX_FMT_RGB24 || s.width <= 0 || s.height <= 0)
            return std::string();
        const std::vector<uint8_t> png = deflated_png(s.plane[0], static_cast<size_t>(s.linesize[0]), s.width, s.height);
        return png.empty() ? std::string() : "data:image/png;base64," + base64(png);
    };
    for (Thumb& thumb :
         thumb_times(count, duration, count == 1 && is_cover ? std::vector<Span>() : chapters, last_frame)) {
        thumb.uri = grab(engine.get(), thumb.ticks);
        // The last frame of a short file can be out of reach of a seek that
        // follows another one on the same engine, while a fresh engine's
        // seek finds it (as `vorn grab` does): one more try on a new engine.
        if (thumb.uri.empty()) {
            engine = open_for_thumbs();
            if (!engine) break;
            thumb.uri = grab(engine.get(), thumb.ticks);
        }
        thumbs.push_back(std::move(thumb));
    }
    return thumbs;
}

void append_thumbs(std::string& html, const std::vector<Thumb>& thumbs) {
    if (thumbs.empty()) return;
    html += "<h2>Thumbnails</h2>\n<div class=\"thumbs\">";
    for (const Thumb& t : thumbs) {
        html += "<figure>";
        if (t.uri.empty())
            html += "<div class=\"nothumb\">no frame</div>";
        else
            html += "<img src=\"" + t.uri + "\" alt=\"frame at " + seconds_text(t.ticks) + " s\">";
        html += "<figcaption>" + seconds_text(t.ticks) + " s" + (t.label.empty() ? "" : " " + escaped(t.label)) +
                "</figcaption></figure>";
    }
    html += "</div>\n";
}

constexpr const char kStyle[] =
    "body{font:14px/1.4 sans-serif;margin:16px;color:#222;background:#fff;max-width:1040px}"
    "h1{font-size:20px}h2{font-size:17px;margin-top:28px;border-bottom:1px solid #ccc}h3{font-size:15px}"
    "table{border-collapse:collapse;margin:4px 0 12px}th,td{border:1px solid #ddd;padding:2px 6px;"
    "text-align:left;vertical-align:top}th{background:#f4f4f4}"
    // Each kind of plot and the thumbnail strip has its own pale ground, so
    // that a screenshot of the page shows which is where.
    "svg{display:block;border:1px solid #ddd;margin:4px 0}"
    "svg.timeline{background:#f3f7fc}svg.rate{background:#f3fcf5}"
    "svg.interleave{background:#fcf8f0}svg.envelope{background:#f8f3fc}"
    // A white edge sets adjacent chapters apart.
    "svg .chapter{fill:#e8e0ff;stroke:#fff;stroke-width:2}svg .cue{fill:#ffd27f;fill-opacity:0.8}"
    ".note{color:#555}#tip{position:fixed;display:none;pointer-events:none;white-space:pre;font-size:12px;"
    "background:#fffff0;border:1px solid #888;padding:2px 5px}"
    ".thumbs{display:flex;flex-wrap:wrap;gap:8px;padding:6px;background:#e9eef2}.thumbs figure{margin:0}"
    ".thumbs figcaption{font-size:12px;color:#555}"
    ".nothumb{width:160px;height:90px;background:#333;color:#ccc;display:flex;align-items:center;"
    "justify-content:center}";

// Hover details: the time (or place in the file) under the pointer, the
// plot's value of that column and the title of a span under it. Every number
// is in the page without it.
constexpr const char kHoverScript[] =
    "(function(){var tip=document.createElement('div');tip.id='tip';document.body.appendChild(tip);"
    "document.querySelectorAll('svg[data-x-max]').forEach(function(svg){"
    "svg.addEventListener('mousemove',function(ev){var r=svg.getBoundingClientRect();"
    "var f=Math.min(Math.max((ev.clientX-r.left)/r.width,0),0.9999);var d=svg.dataset;var m=parseFloat(d.xMax);"
    "var lines=[svg.getAttribute('aria-label'),d.xUnit==='s'?(f*m).toFixed(3)+' s':'packet '+Math.floor(f*m)];"
    "if(d.values){var v=d.values.split(' ');lines.push(v[Math.floor(f*v.length)]+' '+d.unit);}"
    "var t=ev.target!==svg&&ev.target.querySelector?ev.target.querySelector('title'):null;"
    "if(t)lines.push(t.textContent);tip.textContent=lines.join('\\n');tip.style.display='block';"
    "tip.style.left=(ev.clientX+12)+'px';tip.style.top=(ev.clientY+12)+'px';});"
    "svg.addEventListener('mouseleave',function(){tip.style.display='none';});});})();";

// ---- cues

struct CueTrack {
    int index = 0;
    std::string codec;
    std::vector<Span> cues;
};

// The cues of each subtitle stream of the file, from the engine's cue pull
// on an engine of its own that reads for that stream alone (as `vorn subs`
// does), with no minimum duration so that the spans are the file's own.
std::vector<CueTrack> read_cues(const char* path, const char* user_json) {
    std::vector<CueTrack> tracks;
    const std::string config =
        config_with(probe_config(user_json).c_str(),
                    hosts::ConfigText().group("subtitles").set_int("minimum_duration_ticks", 0).text().value_or(std::string()));
    EnginePtr probe = open_media(path, config.c_str());
    if (!probe) return tracks;
    std::vector<int> indices;
    for (int n = 0; n < vorn_av_subtitle_count(probe.get()); ++n)
        indices.push_back(vorn_av_subtitle_track(probe.get(), n, "index"));
    probe.reset();
    for (const int index : indices) {
        EnginePtr engine = open_media(path, config.c_str());
        if (!engine) break;
        vorn_engine* e = engine.get();
        CueTrack t;
        t.index = index;
        t.codec = vorn_stream_field(e, "all", index, "codec");
        if (vorn_select_stream(e, "subtitle", index) != index) continue;
        vorn_sub_cue cue{};
        while (vorn_next_subtitle(e, index, &cue) == VORN_OK)
            t.cues.push_back({cue.start_ticks, cue.duration_ticks, cue.text ? cue.text : ""});
        tracks.push_back(std::move(t));
    }
    return tracks;
}

void append_cue_timeline(std::string& html, const CueTrack& t, int64_t span, const std::vector<Span>& chapters) {
    html += format("<h3>Stream %d (subtitle, %s)</h3>\n", t.index, escaped(t.codec).c_str());
    html += svg_open("timeline", kTimelineHeight, format("cues of stream %d", t.index), time_axis(span));
    append_spans(html, chapters, span, kTimelineHeight, "chapter", "chapters");
    append_spans(html, t.cues, span, kTimelineHeight, "cue", "cues");
    html += "</svg>\n";
}

// The cues' times in ticks for scripts and checks, one row a stream.
void append_cue_table(std::string& html, const std::vector<CueTrack>& tracks) {
    if (tracks.empty()) return;
    html += "<h2>Cues</h2>\n<table class=\"grid\" id=\"cues\"><tr><th>stream</th><th>codec</th><th>cues</th>"
            "<th>first</th><th>last end</th></tr>";
    for (const CueTrack& t : tracks) {
        std::string starts;
        std::string lengths;
        for (const Span& c : t.cues) {
            append_word(starts, std::to_string(c.start));
            append_word(lengths, std::to_string(c.length));
        }
        html += format("<tr data-cue-stream=\"%d\" data-cue-starts=\"", t.index) + starts +
                "\" data-cue-durations=\"" + lengths + "\">" + format("<td>%d</td><td>", t.index) +
                escaped(t.codec) + format("</td><td>%zu</td><td>", t.cues.size()) +
                (t.cues.empty() ? "" : seconds_text(t.cues.front().start)) + "</td><td>" +
                (t.cues.empty() ? "" : seconds_text(t.cues.back().start + t.cues.back().length)) + "</td></tr>";
    }
    html += "</table>\n";
}

// ---- video bytes as the file holds them

// H.264 and HEVC packets come out of the engine in start-code form, and the
// first one after an open or a seek carries the parameter sets of the
// stream's configuration record in front. The page counts the container's
// packet sizes instead (what ffprobe -show_packets gives): the 4-byte length
// prefixes the files use take as many bytes as the start codes, so the one
// difference is that first packet's prefix. Its size is measured: after a
// fast seek to a later key frame, that frame comes with the prefix again,
// and the difference to its size in the pass is the prefix's. A stream of
// one key frame has no later one: there the parameter sets the first packet
// begins with are taken for the prefix.
int64_t measured_prefix(vorn_engine* e, const Track& t) {
    if (t.packets.size() < 2) return -1;
    const Packet& first = t.packets.front();
    const auto later_key = std::find_if(t.packets.rbegin(), t.packets.rend() - 1, [&](const Packet& p) {
        return p.is_key && p.pts != first.pts;
    });
    if (later_key == t.packets.rend() - 1) return -1;
    int64_t position = 0;
    vorn_sample s{};
    if (seek_engine(e, later_key->pts, true, &position) < 0 || vorn_next_sample(e, t.index, &s) != VORN_OK)
        return -1;
    const auto same = std::find_if(t.packets.begin() + 1, t.packets.end(),
                                   [&](const Packet& p) { return p.pts == s.pts_ticks; });
    return same == t.packets.end() ? -1 : s.size - same->size;
}

void remove_parameter_set_prefix(vorn_engine* e, Track& t) {
    if (!is_start_code_codec(t) || t.packets.empty()) return;
    int64_t prefix = measured_prefix(e, t);
    if (prefix < 0) prefix = t.leading_parameter_sets;
    if (prefix > 0 && prefix < t.packets.front().size) t.packets.front().size -= prefix;
}

}  // namespace

int build_report(const ReportRequest& request, ReportPage* page) {
    const char* path = request.path;
    const bool is_audio_left_out = request.is_audio_left_out;
    const char* user_json = request.config_json;
    const int thumb_count = std::clamp(request.thumbs, 0, kReportMaxThumbs);

    EnginePtr engine = open_media(path, probe_config(user_json).c_str());
    if (!engine) return kExitFailure;
    vorn_engine* e = engine.get();
    if (!is_config_accepted(e, user_json)) return kExitUsage;
    if (is_audio_left_out) vorn_select_stream(e, "audio", -1);
    std::vector<Track> tracks;
    std::vector<int> indices;
    for (const char* kind : {"video", "audio"}) {
        const int index = vorn_stream_selected(e, kind);
        if (index < 0 || (std::string_view(kind) == "video" && is_cover_picture(e, index))) continue;
        Track t;
        t.index = index;
        t.kind = kind;
        t.codec = vorn_stream_field(e, "all", index, "codec");
        t.colour = kColours[tracks.size() % std::size(kColours)];
        tracks.push_back(std::move(t));
        indices.push_back(index);
    }
    if (tracks.empty()) {
        print_error("report: %s has no video or audio stream to read", path);
        return kExitFailure;
    }
    const std::string info = vorn_info_json(e);
    std::vector<Span> chapters;
    for (int i = 0; *vorn_chapter_field(e, i, "start_ticks"); ++i)
        chapters.push_back({std::strtoll(vorn_chapter_field(e, i, "start_ticks"), nullptr, 10),
                            std::strtoll(vorn_chapter_field(e, i, "duration_ticks"), nullptr, 10),
                            vorn_chapter_field(e, i, "title")});
    const int64_t engine_duration = vorn_duration_ticks(e);
    if (!use_packets(e, "report", indices)) return kExitFailure;
    if (!read_packets(e, tracks, engine_duration)) return kExitFailure;
    for (Track& t : tracks) remove_parameter_set_prefix(e, t);
    engine.reset();
    const std::vector<CueTrack> cue_tracks = read_cues(path, user_json);

    // The span the plots cover: the file's duration, or the packets' end
    // when they run past it.
    int64_t span = std::max<int64_t>(engine_duration, 0);
    std::vector<Packet> in_file_order;
    for (const Track& t : tracks)
        for (const Packet& p : t.packets) {
            span = std::max(span, p.pts + p.duration);
            in_file_order.push_back(p);
        }
    std::sort(in_file_order.begin(), in_file_order.end(),
              [](const Packet& a, const Packet& b) { return a.order < b.order; });

    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>vorn report: " +
            escaped(path) + "</title><style>" + kStyle + "</style></head><body>\n";

    html += "<h1>" + escaped(path) + "</h1>\n";
    html += "<p class=\"note\">Bytes are the packet sizes the container gives (as ffprobe -show_packets "
            "lists them); times are seconds from the start of the first video stream (of the audio one "
            "without video). Hover over a plot for its values.</p>\n";
    html += "<p>Duration " + seconds_text(engine_duration) + " s; " +
            format("%zu packets read", in_file_order.size()) + ".</p>\n";
    html +=
        "<h2>Packets</h2>\n<table class=\"grid\" id=\"packets\"><tr><th>stream</th><th>kind</th>"
        "<th>codec</th><th>packets</th><th>key frames</th><th>bytes</th><th>first</th><th>last end</th></tr>";
    for (const Track& t : tracks) {
        int64_t keys = 0;
        int64_t bytes = 0;
        int64_t first = INT64_MAX;
        int64_t end = INT64_MIN;
        for (const Packet& p : t.packets) {
            keys += p.is_key ? 1 : 0;
            bytes += p.size;
            first = std::min(first, p.pts);
            end = std::max(end, p.pts + p.duration);
        }
        // The numbers behind the row for scripts and checks: key frame times
        // (none listed when every packet is one) and bits per second, in
        // ticks and bits.
        std::string key_times;
        if (!is_all_keys(t))
            for (const int64_t k : key_frame_times(t))
                append_word(key_times, std::to_string(k));
        std::string rates;
        for (const int64_t b : bits_per_second(t)) append_word(rates, std::to_string(b));
        html +=
            format("<tr data-stream=\"%d\" data-packets=\"%zu\" data-keys=\"%" PRId64
                   "\" data-bytes=\"%" PRId64 "\"",
                   t.index, t.packets.size(), keys, bytes) +
            " data-key-times=\"" + key_times + "\" data-bits-per-second=\"" + rates + "\">" +
            format("<td>%d</td>", t.index) + "<td>" + escaped(t.kind) + "</td><td>" + escaped(t.codec) +
            "</td>" +
            format("<td>%zu</td><td>%" PRId64 "</td><td>%" PRId64 "</td>", t.packets.size(), keys, bytes) +
            "<td>" + (t.packets.empty() ? "" : seconds_text(first)) + "</td><td>" +
            (t.packets.empty() ? "" : seconds_text(end)) + "</td></tr>";
    }
    html += "</table>\n";
    html += "<h2>Timeline</h2>\n";
    for (const Track& t : tracks) {
        html += format("<h3>Stream %d (%s)</h3>\n", t.index, escaped(t.kind).c_str());
        append_timeline(html, t, span, chapters);
    }
    for (const CueTrack& t : cue_tracks) append_cue_timeline(html, t, span, chapters);
    append_cue_table(html, cue_tracks);
    html += "<h2>Bit rate per second</h2>\n";
    for (const Track& t : tracks) append_bit_rate(html, t, bits_per_second(t));
    html += "<h2>GOPs</h2>\n";
    for (const Track& t : tracks)
        if (t.kind == "video") append_gops(html, t);
    append_interleaving(html, tracks, in_file_order, span);
    if (!is_audio_left_out) append_envelope(html, read_envelope(path, user_json, engine_duration));
    int64_t last_frame = INT64_MAX;  // a cover picture stays out of the pass
    for (const Track& t : tracks)
        if (t.kind == "video" && !t.packets.empty()) {
            last_frame = INT64_MIN;
            for (const Packet& p : t.packets) last_frame = std::max(last_frame, p.pts);
        }
    append_thumbs(html, grab_thumbs(path, user_json, thumb_count, engine_duration, chapters, last_frame));
    append_information(html, info.c_str());
    html += std::string("<script>") + kHoverScript + "</script>\n</body></html>\n";
    page->packets = in_file_order.size();
    page->streams = tracks.size();
    page->html = std::move(html);
    return kExitOk;
}
