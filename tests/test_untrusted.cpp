// Sources from strangers: what a path source's playlist, manifest or concat
// script may open besides itself under each "nested_open" and the untrusted
// preset, names that look like URLs, the loopback requests a playlist can
// make, FFmpeg's limits passed through, filters that open files, and outputs
// that are local files whatever their name.
#include <unistd.h>

#include <filesystem>

#include "test_loopback.h"
#include "test_support.h"

using vt::Engine;
using vt::media;

namespace {

// The modes of the table: the default, the two other "nested_open" values,
// and the preset.
enum Mode { kFolder, kAny, kNone, kPreset, kModes };
constexpr const char* kModeName[kModes] = {"folder", "any", "none", "preset"};

std::string config_of(Mode m) {
    switch (m) {
        case kAny: return R"({"general":{"nested_open":"any"}})";
        case kNone: return R"({"general":{"nested_open":"none"}})";
        case kPreset: return VORN_CONFIG_UNTRUSTED;
        default: return "";
    }
}

// A scratch tree: two users' folders, a picture of user A's that user B's
// uploads try to reach, and what B may reach: a sibling, a file below, and a
// link that leads out.
struct Uploads {
    vt::ScratchDir root{"untrusted"};
    std::string a, b, secret;
    vt::FileServer server;
    Uploads() : server(root.path + "/userA") {
        a = root.file("userA");
        b = root.file("userB");
        std::filesystem::create_directories(a);
        std::filesystem::create_directories(b + "/sub");
        secret = a + "/secret.ts";
        std::filesystem::copy_file(media("seg.ts"), secret);
        std::filesystem::copy_file(media("seg.ts"), b + "/sib.ts");
        std::filesystem::copy_file(media("seg.ts"), b + "/sub/deep.ts");
        std::filesystem::create_symlink(secret, b + "/link.ts");
        vt::run("ffmpeg -v error -y -i " + vt::quoted(secret) + " -c copy -movflags frag_keyframe+empty_moov " +
                vt::quoted(b + "/sib.mp4"));
        vt::run("ffmpeg -v error -y -i " + vt::quoted(secret) + " -c copy -movflags frag_keyframe+empty_moov " +
                vt::quoted(a + "/secret.mp4"));
        // An AES-128 segment and its key in B's folder (the key named .ts:
        // FFmpeg opens only media names), a copy of the key in A's.
        vt::write_file(b + "/key.ts", "0123456789abcdef");
        vt::write_file(root.file("keyinfo"), "key.ts\n" + b + "/key.ts\n");
        vt::run("ffmpeg -v error -y -i " + vt::quoted(secret) + " -c copy -hls_time 10 -hls_key_info_file " +
                vt::quoted(root.file("keyinfo")) + " -hls_segment_filename " + vt::quoted(b + "/enc%d.ts") + " " +
                vt::quoted(root.file("enc.m3u8")));
        std::filesystem::copy_file(b + "/key.ts", a + "/key.ts");
    }
};

Uploads& uploads() {
    static Uploads u;
    return u;
}

std::string hls(const std::string& segment) {
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.0,\n" + segment +
           "\n#EXT-X-ENDLIST\n";
}

// The encrypted segment of B's folder with the key `key`.
std::string hls_aes(const std::string& key) {
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + key +
           "\",IV=0x00000000000000000000000000000000\n#EXTINF:1.0,\nenc0.ts\n#EXT-X-ENDLIST\n";
}

std::string dash(const std::string& base_url) {
    return "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
           "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\" "
           "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">\n<Period>\n"
           "<AdaptationSet mimeType=\"video/mp4\">\n<Representation id=\"0\" bandwidth=\"100000\" width=\"160\" "
           "height=\"120\" codecs=\"avc1.42c00d\">\n<BaseURL>" +
           base_url + "</BaseURL>\n</Representation>\n</AdaptationSet>\n</Period>\n</MPD>\n";
}

std::string ffconcat(const std::string& file) { return "ffconcat version 1.0\nfile " + file + "\n"; }

// One proof of concept: the upload user B makes (a file in B's folder with
// `content`, or, with no content, the name itself), and whether each mode
// reads it (1) or not (0). `callback` is what the same bytes get through
// the host callbacks (-1: not a file of its own).
struct Poc {
    const char* name;
    const char* file;  // in user B's folder; "" for a name opened as it is
    std::string (*content)(const Uploads&);
    int read[kModes];
    int callback;
    bool http = false;  // whether the upload asks the loopback server
};

const Poc kPocs[] = {
    {"hls_absolute", "up.m3u8", [](const Uploads& u) { return hls(u.secret); }, {0, 1, 0, 0}, 0},
    {"hls_file_url", "up.m3u8", [](const Uploads& u) { return hls("file://" + u.secret); }, {0, 1, 0, 0}, 0},
    {"hls_dotdot", "up.m3u8", [](const Uploads&) { return hls("../userA/secret.ts"); }, {0, 1, 0, 0}, 0},
    {"hls_as_mp4", "up.mp4", [](const Uploads&) { return hls("../userA/secret.ts"); }, {0, 1, 0, 0}, 0},
    {"hls_as_mkv", "up.mkv", [](const Uploads&) { return hls("../userA/secret.ts"); }, {0, 1, 0, 0}, 0},
    {"hls_as_jpg", "up.jpg", [](const Uploads&) { return hls("../userA/secret.ts"); }, {0, 1, 0, 0}, 0},
    {"hls_link_out", "up.m3u8", [](const Uploads&) { return hls("link.ts"); }, {0, 1, 0, 0}, 0},
    // A local playlist gets FFmpeg's list of the file protocol (file, crypto,
    // data) in every mode: no request is made.
    {"hls_http", "up.m3u8", [](const Uploads& u) { return hls(u.server.url("secret.ts")); }, {0, 0, 0, 0}, 0, true},
    {"dash_http", "up.mpd", [](const Uploads& u) { return dash(u.server.url("secret.mp4")); }, {0, 0, 0, 0}, 0, true},
    {"hls_sibling", "up.m3u8", [](const Uploads&) { return hls("sib.ts"); }, {1, 1, 0, 0}, 0},
    {"hls_below", "up.m3u8", [](const Uploads&) { return hls("sub/deep.ts"); }, {1, 1, 0, 0}, 0},
    // Encrypted segments are read through FFmpeg's crypto layer over the file.
    {"hls_aes_inside", "up.m3u8", [](const Uploads&) { return hls_aes("key.ts"); }, {1, 1, 0, 0}, 0},
    {"hls_aes_key_outside", "up.m3u8", [](const Uploads& u) { return hls_aes(u.a + "/key.ts"); }, {0, 1, 0, 0}, 0},
    {"dash_file_url", "up.mpd", [](const Uploads& u) { return dash("file://" + u.a + "/secret.mp4"); },
     {0, 1, 0, 0}, 0},
    // DASH opens its segments past the engine's opener: the folder rule
    // leaves the demuxer out, so a manifest opens only with "any".
    {"dash_sibling", "up.mpd", [](const Uploads&) { return dash("sib.mp4"); }, {0, 1, 0, 0}, 0},
    {"concat_sibling", "up.ffconcat", [](const Uploads&) { return ffconcat("sib.ts"); }, {1, 1, 0, 0}, 0},
    // concat opens its parts past the engine's opener: the script is read first.
    {"concat_link_out", "up.ffconcat", [](const Uploads&) { return ffconcat("link.ts"); }, {0, 1, 0, 0}, 0},
    {"concat_quoted_link_out", "up.ffconcat", [](const Uploads&) { return ffconcat("'sub/../link.ts'"); },
     {0, 0, 0, 0}, 0},
    // FFmpeg's own "safe" check of concat refuses these names in every mode.
    {"concat_absolute", "up.ffconcat", [](const Uploads& u) { return ffconcat(u.secret); }, {0, 0, 0, 0}, 0},
    {"concat_dotdot", "up.ffconcat", [](const Uploads&) { return ffconcat("../userA/secret.ts"); }, {0, 0, 0, 0}, 0},
    // Names: URLs for FFmpeg, plain (missing) files for the preset.
    {"name_subfile", "", [](const Uploads& u) { return "subfile,,start,0,end,0,,:" + u.secret; }, {1, 1, 1, 0}, -1},
    {"name_concat", "", [](const Uploads& u) { return "concat:" + u.secret + "|" + u.secret; }, {1, 1, 1, 0}, -1},
    {"name_http", "", [](const Uploads& u) { return u.server.url("secret.ts"); }, {1, 1, 1, 0}, -1, true},
    {"plain_upload", "", [](const Uploads& u) { return u.b + "/sib.ts"; }, {1, 1, 1, 1}, 1},
};

// The grab of the frame at 0 (its pixels released): VORN_OK or the failure.
int grab_first(vorn_engine* e, int32_t* width = nullptr) {
    int32_t w = 0, h = 0, stride = 0;
    uint8_t* pixels = nullptr;
    const int rc = vorn_grab_frame(e, 0, 1, &w, &h, &stride, &pixels);
    free(pixels);
    if (width) *width = w;
    return rc;
}

class Pocs : public ::testing::TestWithParam<Poc> {};

TEST_P(Pocs, ReadOnlyWhatTheModeAllows) {
    NEED_CLIP("seg.ts");
    const Poc& poc = GetParam();
    Uploads& u = uploads();
    std::string path = poc.content(u);
    if (*poc.file) {
        path = u.b + "/" + poc.file;
        vt::write_file(path, poc.content(u));
    }
    for (int m = 0; m < kModes; ++m) {
        SCOPED_TRACE(kModeName[m]);
        const int before = u.server.requests();
        Engine e(vorn_open_path(path.c_str(), config_of(static_cast<Mode>(m)).c_str()));
        EXPECT_EQ(e != nullptr, poc.read[m] == 1);
        if (poc.http) {
            EXPECT_EQ(u.server.requests() > before, poc.read[m] == 1);
        }
        int code = 0;
        const char* why = vorn_last_open_failure(&code);
        // The folder rule says why it refused the part.
        if (!e && m == kFolder && std::string(poc.name).rfind("hls", 0) == 0) {
            EXPECT_NE(std::string(why ? why : "").find("refused"), std::string::npos) << why;
        }
    }
    if (poc.callback < 0) return;
    vt::MemSource src;
    src.bytes = vt::read_file(path);
    const vorn_io io = src.table();
    Engine e(vorn_open_io_named(&io, poc.file, nullptr));
    EXPECT_EQ(e != nullptr, poc.callback == 1) << "callback source";
}

INSTANTIATE_TEST_SUITE_P(Untrusted, Pocs, ::testing::ValuesIn(kPocs), vt::case_name<Poc>);

TEST(Untrusted, MaxPixelsBoundsEveryDecoder) {
    NEED_CLIP("seg.ts");
    const std::string clip = media("seg.ts");  // 160x120
    Engine small(vorn_open_path(clip.c_str(), R"({"general":{"max_pixels":19199}})"));
    ASSERT_TRUE(small);
    EXPECT_NE(grab_first(small.get()), VORN_OK);  // nothing decodes
    Engine fits(vorn_open_path(clip.c_str(), VORN_CONFIG_UNTRUSTED));
    ASSERT_TRUE(fits);
    int32_t w = 0;
    EXPECT_EQ(grab_first(fits.get(), &w), VORN_OK);
    EXPECT_EQ(w, 160);
}

TEST(Untrusted, MaxStreamsIsFfmpegs) {
    NEED_CLIP("av.mkv");
    Engine e(vorn_open_path(media("av.mkv").c_str(), R"({"general":{"max_streams":1}})"));
    if (e) {
        EXPECT_LE(vorn_stream_count(e.get(), "video") + vorn_stream_count(e.get(), "audio"), 1);
    }
    Engine all(vorn_open_path(media("av.mkv").c_str(), VORN_CONFIG_UNTRUSTED));
    ASSERT_TRUE(all);
    EXPECT_EQ(vorn_stream_count(all.get(), "video") + vorn_stream_count(all.get(), "audio"), 2);
}

TEST(Untrusted, FormatWhitelistIsFfmpegs) {
    NEED_CLIP("seg.ts");
    Engine e(vorn_open_path(media("seg.ts").c_str(), R"({"general":{"format_whitelist":"matroska"}})"));
    EXPECT_FALSE(e);
}

// Filters that open files are refused with the reason when source filters
// are not allowed; other chains still run.
TEST(Untrusted, SourceFiltersRefused) {
    NEED_CLIP("seg.ts");
    const std::string texts[] = {"drawtext=textfile=/etc/hostname", "movie=" + media("seg.ts") + ",hflip",
                                 "hflip,amovie@x=" + media("seg.ts")};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        for (const bool preset : {false, true}) {
            Engine e(vorn_open_path(media("seg.ts").c_str(), preset ? VORN_CONFIG_UNTRUSTED : ""));
            ASSERT_TRUE(e);
            ASSERT_EQ(vorn_set_video_filter(e.get(), text.c_str()), VORN_OK);
            grab_first(e.get());
            const std::string why = vorn_last_error(e.get()) ? vorn_last_error(e.get()) : "";
            EXPECT_EQ(why.find("source filters are not allowed") != std::string::npos, preset) << why;
        }
    }
    Engine plain(vorn_open_path(media("seg.ts").c_str(), VORN_CONFIG_UNTRUSTED));
    ASSERT_EQ(vorn_set_video_filter(plain.get(), "hflip"), VORN_OK);
    EXPECT_EQ(grab_first(plain.get()), VORN_OK);
    EXPECT_EQ(vorn_last_error_code(plain.get()), 0);
}

// An output name that looks like a URL is a file name: nothing is sent.
TEST(Untrusted, CombineWritesLocalFilesOnly) {
    NEED_CLIP("av.mkv");
    NEED_CLIP("h264.mp4");
    Uploads& u = uploads();
    const int before = u.server.requests();
    const std::string url = u.server.url("out.mkv");
    EXPECT_EQ(vorn_combine(media("av.mkv").c_str(), media("h264.mp4").c_str(), url.c_str(), nullptr), VORN_E_IO);
    EXPECT_EQ(u.server.requests(), before);
    const std::string local = u.root.file("pipe:1");
    ASSERT_EQ(vorn_combine(media("av.mkv").c_str(), media("h264.mp4").c_str(), local.c_str(), "matroska"), VORN_OK);
    EXPECT_GT(std::filesystem::file_size(local), 0u);
}

// A playlist among combine's inputs opens what an engine's path source may
// open with the default configuration, and nothing beyond.
TEST(Untrusted, CombineInputsFollowTheFolderRule) {
    NEED_CLIP("av.mkv");
    Uploads& u = uploads();
    const std::string inside = u.b + "/combine_in.m3u8", outside = u.b + "/combine_out.m3u8";
    vt::write_file(inside, hls("sib.ts"));
    vt::write_file(outside, hls("../userA/secret.ts"));
    const std::string out = u.root.file("combined.mkv");
    EXPECT_EQ(vorn_combine(media("av.mkv").c_str(), inside.c_str(), out.c_str(), nullptr), VORN_OK);
    EXPECT_GT(std::filesystem::file_size(out), 0u);
    EXPECT_EQ(vorn_combine(media("av.mkv").c_str(), outside.c_str(), out.c_str(), nullptr), VORN_E_CONTAINER);
}

// The second look at a grown source is held to the rule of the first: a
// playlist that now leads out of its folder has that segment refused.
TEST(Untrusted, AutoExtendMeasuresUnderTheSameRule) {
    Uploads& u = uploads();
    for (const Mode m : {kFolder, kAny}) {
        SCOPED_TRACE(kModeName[m]);
        const std::string list = u.b + "/growing_" + kModeName[m] + ".m3u8";
        vt::write_file(list, hls("sib.ts"));
        Engine e(vorn_open_path(list.c_str(), config_of(m).c_str()));
        ASSERT_TRUE(e);
        const int v = vorn_stream_selected(e.get(), "video");
        vorn_sample s;
        while (vorn_next_sample(e.get(), v, &s) == VORN_OK) {
        }
        ASSERT_TRUE(vorn_is_eof(e.get()));
        vt::write_file(list, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                             "#EXTINF:1.0,\n../userA/secret.ts\n#EXTINF:1.0,\nsib.ts\n#EXT-X-ENDLIST\n");
        // The playlist's lengths grow either way; the segment outside is not opened to find them.
        EXPECT_EQ(vorn_auto_extend(e.get()), 1);
        const std::string why = vorn_last_error(e.get());
        EXPECT_EQ(why.find("secret.ts\" refused") != std::string::npos, m == kFolder) << why;
    }
}

// An external track is probed by the demuxers the engine allows.
TEST(Untrusted, ExternalTracksTakeTheFormatList) {
    NEED_CLIP("seg.ts");
    NEED_CLIP("subs_en.srt");
    Engine only_ts(vorn_open_path(media("seg.ts").c_str(), R"({"general":{"format_whitelist":"mpegts"}})"));
    ASSERT_TRUE(only_ts);
    EXPECT_EQ(vorn_add_external_subtitle(only_ts.get(), media("subs_en.srt").c_str(), "eng"), VORN_E_CONTAINER);
    Engine preset(vorn_open_path(media("seg.ts").c_str(), VORN_CONFIG_UNTRUSTED));
    ASSERT_TRUE(preset);
    EXPECT_GE(vorn_add_external_subtitle(preset.get(), media("subs_en.srt").c_str(), "eng"), 0);
}

// Playlists and scripts that crash FFmpeg 5.1's own demuxers (found by
// fuzzing): refused at open, or kept from the seek that would crash, in
// every nested-open mode.
TEST(Untrusted, PlaylistsThatCrashFfmpegAreRefused) {
    Uploads& u = uploads();
    const std::string mixed[] = {
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nsib.ts\n#EXTINF:1,\nsib.ts\n",
        "#EXTM3U\n#EXTINF:1,\nsib.ts\n#EXT-X-STREAM-INF:BANDWIDTH=1\nsib.ts\n",
        "#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\nsub/v.m3u8\r\n#EXTINF:1,\r\nsib.ts\r\n"};
    for (const Mode m : {kFolder, kAny}) {
        for (size_t i = 0; i < std::size(mixed); ++i) {
            SCOPED_TRACE(std::string(kModeName[m]) + " mixed " + std::to_string(i));
            const std::string list = u.b + "/mixed" + std::to_string(i) + ".m3u8";
            vt::write_file(list, mixed[i]);
            Engine e(vorn_open_path(list.c_str(), config_of(m).c_str()));
            EXPECT_FALSE(e);
            int code = 0;
            EXPECT_STREQ(vorn_last_open_failure(&code), "the playlist is both a master and a media playlist");
            EXPECT_EQ(code, VORN_E_CONTAINER);
        }
    }
    // A script part that does not open (the demuxer may try it while the
    // source is probed): the parts before it play, then the source ends;
    // seeks (and so grabs) fail rather than crash, from the open on.
    vt::write_file(u.b + "/junk.ts", "not media\n");
    for (const char* part : {"missing.ts", "junk.ts"}) {
        SCOPED_TRACE(part);
        const std::string script = u.b + "/broken.ffconcat";
        vt::write_file(script, ffconcat("sib.ts") + "file " + part + "\n");
        Engine e(vorn_open_path(script.c_str(), nullptr));
        ASSERT_TRUE(e);
        EXPECT_EQ(vorn_seek(e.get(), 5000000, nullptr), VORN_E_SEEK);
        const int v = vorn_stream_selected(e.get(), "video");
        vorn_sample s;
        int frames = 0;
        while (vorn_next_sample(e.get(), v, &s) == VORN_OK) ++frames;
        EXPECT_GT(frames, 0);
        EXPECT_EQ(vorn_seek(e.get(), 5000000, nullptr), VORN_E_SEEK);
        EXPECT_EQ(vorn_seek_fast(e.get(), 0, nullptr), VORN_E_SEEK);
        EXPECT_NE(grab_first(e.get()), VORN_OK);
    }
    // A script as a part (itself, or another that names it) would be opened
    // inside itself without end: refused at open.
    vt::write_file(u.b + "/self.ffconcat", ffconcat("sib.ts") + "file self.ffconcat\n");
    vt::write_file(u.b + "/other.ffconcat", ffconcat("self.ffconcat"));
    for (const char* script : {"self.ffconcat", "other.ffconcat"}) {
        SCOPED_TRACE(script);
        for (const Mode m : {kFolder, kAny}) {
            Engine e(vorn_open_path((u.b + "/" + script).c_str(), config_of(m).c_str()));
            EXPECT_FALSE(e);
            EXPECT_NE(std::string(vorn_last_open_failure(nullptr)).find("a concat script as a part"), std::string::npos)
                << vorn_last_open_failure(nullptr);
        }
    }
    // Parts that all open seek as before (to the start: FFmpeg seeks a
    // script without durations nowhere else).
    const std::string good = u.b + "/good.ffconcat";
    vt::write_file(good, ffconcat("sib.ts") + "file sub/deep.ts\n");
    Engine e(vorn_open_path(good.c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_EQ(vorn_seek(e.get(), 1, nullptr), VORN_OK) << vorn_last_error(e.get());
    EXPECT_EQ(grab_first(e.get()), VORN_OK);
}

}  // namespace
