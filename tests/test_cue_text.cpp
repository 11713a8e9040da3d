// The plain text of text cues: every text track of the generated clips
// (SRT, ASS, mov_text, WebVTT) against FFmpeg's own plain-text conversion of
// the same track, and ASS events with override tags and escapes, each with the
// text a reader sees.
#include "test_support.h"

using vt::Engine;
using vt::media;

namespace {

// The texts of the cues of one stream as the ffmpeg tool writes them as SRT
// through its plain-text encoder: the lines of each block after its time line,
// joined by LF. The ASS hard space (\h) comes out of it as it went in; a
// reader sees a space.
std::vector<std::string> ffmpeg_texts(const std::string& path, int stream) {
    std::string srt = vt::run("ffmpeg -nostdin -v error -i " + vt::quoted(path) + " -map 0:" + std::to_string(stream) +
                              " -c:s text -f srt -");
    std::string clean;
    for (size_t i = 0; i < srt.size(); ++i) {
        if (srt[i] == '\r') continue;
        if (srt[i] == '\\' && i + 1 < srt.size() && srt[i + 1] == 'h') {
            clean += ' ';
            ++i;
            continue;
        }
        clean += srt[i];
    }
    std::vector<std::string> texts;
    size_t at = 0;
    while (at < clean.size()) {
        size_t end = clean.find("\n\n", at);
        if (end == std::string::npos) end = clean.size();
        const std::string block = clean.substr(at, end - at);
        at = end + 2;
        const size_t times = block.find(" --> ");
        if (times == std::string::npos) continue;
        const size_t body = block.find('\n', times);
        texts.push_back(body == std::string::npos ? "" : block.substr(body + 1));
    }
    return texts;
}

struct Cues {
    std::vector<std::string> texts;
    std::vector<std::string> ass;
};

// Every cue of one stream: its plain text, and its ASS line.
Cues engine_cues(const std::string& path, int stream) {
    Cues out;
    Engine e(vorn_open_path(path.c_str(), nullptr));
    if (!e || vorn_select_stream(e.get(), "subtitle", stream) != stream) return out;
    vorn_sub_cue cue;
    while (vorn_next_subtitle(e.get(), stream, &cue) == VORN_OK) {
        EXPECT_EQ(cue.type, VORN_CUE_TEXT);
        EXPECT_NE(cue.text, nullptr) << "cue " << out.texts.size() << " has no text";
        out.texts.push_back(cue.text ? cue.text : "(null)");
        out.ass.push_back(cue.ass ? cue.ass : "(null)");
    }
    return out;
}

std::vector<int> subtitle_streams(const std::string& path) {
    std::vector<int> out;
    Engine e(vorn_open_path(path.c_str(), nullptr));
    if (!e) return out;
    for (int i = 0; i < e->nb_streams; ++i)
        if (e->streams[i]->kind == VORN_KIND_SUBTITLE) out.push_back(i);
    return out;
}

struct TextTrackCase {
    const char* clip;
    const char* name;
};

class CueText : public testing::TestWithParam<TextTrackCase> {};

// Each text track gives, cue by cue, the text FFmpeg's plain-text encoder
// makes of the same events.
TEST_P(CueText, EveryTextTrackMatchesFfmpegPlainText) {
    NEED_CLIP(GetParam().clip);
    const std::string path = media(GetParam().clip);
    const std::vector<int> tracks = subtitle_streams(path);
    ASSERT_FALSE(tracks.empty());
    for (const int k : tracks) {
        SCOPED_TRACE("stream " + std::to_string(k));
        const std::vector<std::string> want = ffmpeg_texts(path, k);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(engine_cues(path, k).texts, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, CueText,
                         testing::Values(TextTrackCase{"av.mkv", "srt_in_matroska"},
                                         TextTrackCase{"subs_text.mkv", "srt_and_ass_in_matroska"},
                                         TextTrackCase{"subs_movtext.mp4", "mov_text_in_mp4"},
                                         TextTrackCase{"subs_vtt.mkv", "webvtt_in_matroska"},
                                         TextTrackCase{"subs_host.mkv", "two_srt_tracks"}),
                         vt::case_name<TextTrackCase>);

// One ASS event and the text a reader sees of it. `like_ffmpeg`: FFmpeg's
// plain-text encoder gives the same; it keeps a {...} block without a tag
// in it and the breaks at the end, which no renderer shows.
struct AssEvent {
    const char* text;
    const char* plain;
    bool like_ffmpeg;
};

const AssEvent kEvents[] = {
    {"{\\i1}Hello{\\i0}, world", "Hello, world", true},
    {"Two\\Nlines", "Two\nlines", true},
    {"lower\\nbreak", "lower\nbreak", true},
    {"hard\\hspace", "hard space", true},
    {"{\\pos(10,20)\\b1}placed, bold{\\b0}", "placed, bold", true},
    {"{\\c&H0000FF&\\fs20}red{\\r} and {\\u1}under{\\u0}", "red and under", true},
    {"café\\Nünïcode", "café\nünïcode", true},
    {"a {note to self}comment", "a comment", false},
    {"ends in a break\\N", "ends in a break", false},
    {"open { brace", "open { brace", true},
};

std::string ass_time(int centis) {
    char t[32];
    std::snprintf(t, sizeof t, "0:%02d:%02d.%02d", centis / 6000, centis / 100 % 60, centis % 100);
    return t;
}

// The events above as an ASS file, one every half second.
std::string ass_file() {
    std::string ass =
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n"
        "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
        "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
        "Alignment, MarginL, MarginR, MarginV, Encoding\n"
        "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0\n\n"
        "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    int at = 50;
    for (const AssEvent& ev : kEvents) {
        ass += "Dialogue: 0," + ass_time(at) + "," + ass_time(at + 40) + ",Default,,0,0,0,," + ev.text + "\n";
        at += 50;
    }
    return ass;
}

class AssCueText : public testing::TestWithParam<const char*> {};

// The same events read from the ASS file itself and from the file's track
// muxed into Matroska: override blocks gone, \N and \n breaks, \h a space,
// the ASS line unchanged; FFmpeg's plain text agrees where a renderer would.
TEST_P(AssCueText, OverrideTagsAndEscapesBecomePlainText) {
    vt::ScratchDir dir("cue-text");
    ASSERT_FALSE(dir.path.empty());
    const std::string ass = dir.file("events.ass");
    vt::write_file(ass, ass_file());
    std::string path = ass;
    if (std::string(GetParam()) == "mkv") {
        path = dir.file("events.mkv");
        vt::run("ffmpeg -nostdin -v error -i " + vt::quoted(ass) + " -c:s copy -bitexact " + vt::quoted(path));
    }
    const Cues got = engine_cues(path, 0);
    const std::vector<std::string> ffmpeg = ffmpeg_texts(path, 0);
    const size_t n = std::size(kEvents);
    ASSERT_EQ(got.texts.size(), n);
    ASSERT_EQ(ffmpeg.size(), n);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(kEvents[i].text);
        EXPECT_EQ(got.texts[i], kEvents[i].plain);
        if (kEvents[i].like_ffmpeg) {
            EXPECT_EQ(got.texts[i], ffmpeg[i]);
        }
        const std::string& line = got.ass[i];
        EXPECT_TRUE(line.size() >= strlen(kEvents[i].text) &&
                    line.compare(line.size() - strlen(kEvents[i].text), std::string::npos, kEvents[i].text) == 0)
            << "the ASS line keeps the event's text: " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, AssCueText, testing::Values("ass", "mkv"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
