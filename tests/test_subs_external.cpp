// External subtitle tracks: by path and through host callbacks, their
// stream records and metadata, the table limit, failures, what seeks and the
// end of the main input do to them, and the main input left alone while
// only external tracks are asked for cues.
#include "test_support.h"

using vt::Engine;
using vt::media;
using vt::MemSource;

namespace {

Engine open_av() { return Engine(vorn_open_path(media("av.mkv").c_str(), nullptr)); }

const char* meta(vorn_stream* s, const char* key) {
    const AVDictionaryEntry* t = av_dict_get(vorn_metadata(s), key, nullptr, 0);
    return t ? t->value : nullptr;
}

// A cue with a copy of its payload, which lives only until the stream's next cue.
struct Cue : vorn_sub_cue {
    std::string payload;
};

std::vector<Cue> cues_of(vorn_engine* e, int index) {
    std::vector<Cue> cues;
    Cue c;
    while (vorn_next_subtitle(e, index, &c) == VORN_OK) {
        c.payload.assign(reinterpret_cast<const char*>(c.data), static_cast<size_t>(c.size));
        cues.push_back(c);
    }
    return cues;
}

const std::string& text_of(const Cue& c) { return c.payload; }

// subs_en.srt: "Hello \"quoted\" world" 0.2-0.9 s, "Second line" 1.0-1.8 s.
void expect_en_cues(const std::vector<Cue>& cues, int index) {
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(text_of(cues[0]), "Hello \"quoted\" world");
    EXPECT_EQ(cues[0].start_ticks, 2000000);
    EXPECT_EQ(cues[0].duration_ticks, 7000000);
    EXPECT_EQ(text_of(cues[1]), "Second line");
    EXPECT_EQ(cues[1].start_ticks, 10000000);
    EXPECT_EQ(cues[1].duration_ticks, 8000000);
    for (const auto& c : cues) EXPECT_EQ(c.stream_index, index);
}

TEST(ExternalSubtitle, AddedByPathBecomesThePrimaryTrack) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    const int before = e->nb_streams, old_primary = e->sel_sub;
    const std::string path = media("subs_en.srt");
    const int k = vorn_add_external_subtitle(e.get(), path.c_str(), "eng");
    ASSERT_EQ(k, before);
    EXPECT_EQ(e->nb_streams, before + 1);
    EXPECT_EQ(e->sel_sub, k);
    EXPECT_EQ(e->streams[old_primary]->selected, 1) << "the old primary keeps its flag";
    vorn_stream* s = e->streams[k];
    EXPECT_EQ(s->kind, VORN_KIND_SUBTITLE);
    EXPECT_NE(s->track, nullptr);
    EXPECT_EQ(s->st, nullptr);
    EXPECT_EQ(s->selected, 1);
    EXPECT_EQ(s->bitmap, 0);
    EXPECT_STREQ(meta(s, "language"), "eng");
    EXPECT_EQ(std::string(meta(s, "title")), path);
    EXPECT_EQ(std::string(s->track->fmt->url), path);
    EXPECT_EQ(vorn_par(s)->codec_id, AV_CODEC_ID_SUBRIP);
    EXPECT_EQ(vorn_av_subtitle_count(e.get()), 3);
    EXPECT_EQ(std::string(vorn_stream_field(e.get(), "subtitle", 2, "language")), "eng");
    expect_en_cues(cues_of(e.get(), k), k);
    // Through the selection, too: the primary is the new track.
    Engine f = open_av();
    ASSERT_EQ(vorn_add_external_subtitle(f.get(), path.c_str(), nullptr), k);
    vorn_sub_cue c;
    ASSERT_EQ(vorn_next_subtitle(f.get(), -1, &c), VORN_OK);
    EXPECT_EQ(c.stream_index, k);
}

TEST(ExternalSubtitle, CallbackTracksNamedAndUnnamed) {
    const auto bytes = vt::read_file(media("subs_en.srt"));
    const std::string forty(40, 'l');
    const struct {
        const char* name;
        const char* language;
        std::string url, title, stored_language;
    } cases[] = {
        {"track.srt", "ger", "track.srt", "track.srt", "ger"},
        {nullptr, nullptr, "vorn://subtitle", "external", ""},
        {"", "", "vorn://subtitle", "external", ""},
        {nullptr, forty.c_str(), "vorn://subtitle", "external", forty.substr(0, 31)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " / " + c.stored_language);
        Engine e = open_av();
        MemSource src;
        src.bytes = bytes;
        vorn_io io = src.table(/*with_seek=*/true, /*with_size=*/true);
        const int k = vorn_add_external_subtitle_io(e.get(), &io, c.name, c.language);
        ASSERT_EQ(k, 5);
        io = vorn_io{};  // the engine keeps its own copy of the table
        vorn_stream* s = e->streams[k];
        EXPECT_EQ(std::string(s->track->fmt->url), c.url);
        EXPECT_EQ(std::string(meta(s, "title")), c.title);
        if (c.stored_language.empty()) {
            EXPECT_EQ(meta(s, "language"), nullptr);
        } else {
            EXPECT_EQ(std::string(meta(s, "language")), c.stored_language);
        }
        expect_en_cues(cues_of(e.get(), k), k);
    }
}

// The seek callback of a host that cannot seek (a pipe): every ask is
// counted, with its origin, and answered with the negative value the
// interface gives for a failed seek.
int64_t refuse_seek(void* user, int64_t, int32_t whence) {
    auto* src = static_cast<MemSource*>(user);
    ++src->seeks;
    src->last_whence = whence;
    return -1;
}

// A host that can only read (a pipe) still gives its cues, whether its table
// has no seek callback or one that fails every seek. The SRT demuxer reads
// the whole file at open and never goes back; what asks is FFmpeg's stream
// probe, twice measuring the input from its end (the table has no size
// callback), and it takes the failure as an unknown size.
TEST(ExternalSubtitle, ReadOnlyCallbacksAreReadForward) {
    const struct {
        const char* name;
        bool failing_seek;
        int seekable;  // what the track's I/O context takes the source for
        int seeks;     // asks of the host's seek callback
    } cases[] = {
        {"no seek callback", false, 0, 0},
        // A table with a seek callback is taken at its word.
        {"seek callback that fails", true, AVIO_SEEKABLE_NORMAL, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e = open_av();
        MemSource src;
        src.bytes = vt::read_file(media("subs_en.srt"));
        vorn_io io = src.table(/*with_seek=*/false, /*with_size=*/false);
        if (c.failing_seek) io.seek = refuse_seek;
        const int k = vorn_add_external_subtitle_io(e.get(), &io, nullptr, nullptr);
        ASSERT_EQ(k, 5);
        EXPECT_EQ(e->streams[k]->track->avio->seekable, c.seekable);
        expect_en_cues(cues_of(e.get(), k), k);
        EXPECT_EQ(src.delivered, static_cast<int64_t>(src.bytes.size())) << "read once, forward";
        EXPECT_EQ(src.seeks, c.seeks);
        if (c.seeks > 0) {
            EXPECT_EQ(src.last_whence, 2) << "from the end";
        }
    }
}

TEST(ExternalSubtitle, FirstSubtitleStreamOfTheInputIsUsed) {
    NEED_CLIP("vid_two_subs.mkv");
    Engine e = open_av();
    const int k = vorn_add_external_subtitle(e.get(), media("vid_two_subs.mkv").c_str(), nullptr);
    ASSERT_EQ(k, 5);
    EXPECT_EQ(e->streams[k]->track->stream_index, 1);
    const auto cues = cues_of(e.get(), k);
    ASSERT_FALSE(cues.empty());
    for (const auto& c : cues) EXPECT_NE(text_of(c).find("first track"), std::string::npos) << text_of(c);
}

// Each track reaches its own callbacks after later additions grew the
// stream table, and a track added by path keeps its file readable: the
// Matroska demuxer reads its input as the cues are asked for. The records
// themselves never move.
TEST(ExternalSubtitle, ManyTracksAllReadAfterTheTableMoved) {
    NEED_CLIP("vid_two_subs.mkv");
    Engine e = open_av();
    ASSERT_TRUE(e);
    std::vector<MemSource> sources(4);
    std::vector<int> by_path, by_io;
    std::vector<const vorn_stream*> records;
    for (int i = 0; i < e->nb_streams; ++i) records.push_back(e->streams[i]);
    for (int i = 0; i < 4; ++i) {
        by_path.push_back(vorn_add_external_subtitle(e.get(), media("vid_two_subs.mkv").c_str(), nullptr));
        records.push_back(e->streams[by_path.back()]);
        sources[i].bytes = vt::read_file(media("vid_two_subs.mkv"));
        const vorn_io io = sources[i].table();
        by_io.push_back(vorn_add_external_subtitle_io(e.get(), &io, "t.mkv", nullptr));
        records.push_back(e->streams[by_io.back()]);
    }
    ASSERT_EQ(e->nb_streams, 13);
    for (int i = 0; i < e->nb_streams; ++i) EXPECT_EQ(e->streams[i], records[i]) << "record " << i << " moved";
    size_t expected = 0;
    for (const auto& list : {by_path, by_io}) {
        for (const int k : list) {
            SCOPED_TRACE(k);
            ASSERT_GE(k, 5);
            const auto cues = cues_of(e.get(), k);
            if (expected == 0) expected = cues.size();
            EXPECT_GT(cues.size(), 0u);
            EXPECT_EQ(cues.size(), expected);
        }
    }
    for (auto& src : sources) EXPECT_EQ(src.delivered, static_cast<int64_t>(src.bytes.size()));
}

TEST(ExternalSubtitle, TheSixtyFifthStreamIsRefused) {
    Engine e = open_av();
    const std::string path = media("subs_en.srt");
    while (e->nb_streams < 64) ASSERT_GE(vorn_add_external_subtitle(e.get(), path.c_str(), nullptr), 0);
    const int primary = e->sel_sub;
    EXPECT_EQ(vorn_add_external_subtitle(e.get(), path.c_str(), nullptr), VORN_E_NOMEM);
    MemSource src;
    src.bytes = vt::read_file(path);
    const vorn_io io = src.table();
    EXPECT_EQ(vorn_add_external_subtitle_io(e.get(), &io, nullptr, nullptr), VORN_E_NOMEM);
    EXPECT_EQ(src.reads, 0);
    EXPECT_EQ(e->nb_streams, 64);
    EXPECT_EQ(e->sel_sub, primary);
    expect_en_cues(cues_of(e.get(), 63), 63);
}

// Failures leave the table and the selection as they were and record what
// each case says.
TEST(ExternalSubtitle, FailuresChangeNothing) {
    const std::string garbage(3000, '\x5a');
    // A concat list naming a subtitle file that opens by path: the bytes of a
    // callback track are data, and the file they name stays closed.
    const std::string concat = "ffconcat version 1.0\nfile 'subs_en.srt'\n";
    const std::string list = media("list.ffconcat");  // names the file beside it
    // A file that cannot be opened is named as the host gave the path.
    const std::string absent = media("absent.srt");
    const struct {
        const char* what;
        std::string path;   // the path form when set: absolute, or a file of the test media
        std::string bytes;  // else these bytes through callbacks
        const char* name;
        int fail_reads;
        int result;
        std::string message;
    } cases[] = {
        {"missing file", "/nonexistent/x.srt", "", nullptr, 0, VORN_E_NOT_FOUND, "cannot open /nonexistent/x.srt"},
        {"missing file beside the clips", absent, "", nullptr, 0, VORN_E_NOT_FOUND, "cannot open " + absent},
        {"not a subtitle file", media("not_subs.wav"), "", nullptr, 0, VORN_E_CONTAINER, "no subtitle stream"},
        {"empty file", media("empty.srt"), "", nullptr, 0, VORN_E_CONTAINER, "external subtitle: open failed"},
        {"bytes of nothing", "", garbage, nullptr, 0, VORN_E_CONTAINER, "external subtitle: open failed"},
        {"reads fail", "", "1\n00:00:01,000 --> 00:00:02,000\nx\n", "a.srt", 1000, VORN_E_CONTAINER,
         "external subtitle: open failed"},
        {"concat list naming a file", "", concat, list.c_str(), 0, VORN_E_CONTAINER, "external subtitle: open failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The suite makes every file but the missing ones: a file that is not
        // there would make its case fail for the wrong reason.
        if (!c.path.empty()) {
            const bool made_by_suite = c.result != VORN_E_NOT_FOUND;
            ASSERT_EQ(std::filesystem::exists(c.path), made_by_suite)
                << c.path << (made_by_suite ? ": the media step did not make it" : ": must not exist");
        }
        Engine e = open_av();
        const int count = e->nb_streams, primary = e->sel_sub;
        int rc;
        MemSource src;
        if (!c.path.empty()) {
            rc = vorn_add_external_subtitle(e.get(), c.path.c_str(), "eng");
        } else {
            src.bytes.assign(c.bytes.begin(), c.bytes.end());
            src.fail_reads = c.fail_reads;
            const vorn_io io = src.table();
            rc = vorn_add_external_subtitle_io(e.get(), &io, c.name, nullptr);
        }
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(e->nb_streams, count);
        EXPECT_EQ(e->sel_sub, primary);
        EXPECT_EQ(vorn_last_error_code(e.get()), c.result);
        EXPECT_EQ(std::string(vorn_last_error(e.get())), c.message);
    }
}

// Everything that reads streams sees the track like a container stream.
TEST(ExternalSubtitle, InformationAndFieldQueriesSeeTheTrack) {
    NEED_CLIP("pgs.sup");
    Engine e = open_av();
    const int k = vorn_add_external_subtitle(e.get(), media("pgs.sup").c_str(), "fre");
    ASSERT_EQ(k, 5);
    EXPECT_EQ(vorn_av_subtitle_count(e.get()), 3);
    EXPECT_EQ(vorn_av_subtitle_track(e.get(), 2, "index"), k);
    EXPECT_EQ(vorn_av_subtitle_track(e.get(), 2, "image_type"), 1);
    EXPECT_STREQ(vorn_stream_field(e.get(), "subtitle", 2, "codec"), "hdmv_pgs_subtitle");
    EXPECT_EQ(std::string(vorn_stream_field(e.get(), "subtitle", 2, "title")), media("pgs.sup"));
    EXPECT_STREQ(vorn_stream_field(e.get(), "subtitle", 2, "language"), "fre");
    const std::string info = vorn_info_json(e.get());
    EXPECT_NE(info.find("\"hdmv_pgs_subtitle\""), std::string::npos) << info;
    EXPECT_EQ(vorn_stream_count(e.get(), "subtitle"), 3);
}

TEST(ExternalSubtitle, ArgumentChecks) {
    Engine e = open_av();
    MemSource src;
    vorn_io io = src.table();
    EXPECT_EQ(vorn_add_external_subtitle_io(nullptr, &io, nullptr, nullptr), VORN_E_INVALID);
    EXPECT_EQ(vorn_add_external_subtitle_io(e.get(), nullptr, nullptr, nullptr), VORN_E_INVALID);
    io.read = nullptr;
    EXPECT_EQ(vorn_add_external_subtitle_io(e.get(), &io, nullptr, nullptr), VORN_E_INVALID);
    EXPECT_EQ(vorn_add_external_subtitle(nullptr, "x.srt", nullptr), VORN_E_INVALID);
    EXPECT_EQ(vorn_add_external_subtitle(e.get(), nullptr, nullptr), VORN_E_INVALID);
    EXPECT_EQ(e->error.code, 0) << "nothing recorded";
    EXPECT_EQ(e->nb_streams, 5);
}

// Seeks of the main input do not reposition a track: a backward seek does
// not bring its delivered cues back. The end of the main input ends the
// track too, until a flush clears the mark.
TEST(ExternalSubtitle, SeeksAndTheEndOfTheMainInput) {
    Engine e = open_av();
    const int k = vorn_add_external_subtitle(e.get(), media("subs_en.srt").c_str(), nullptr);
    ASSERT_EQ(k, 5);
    vorn_sub_cue c;
    ASSERT_EQ(vorn_next_subtitle(e.get(), k, &c), VORN_OK);
    EXPECT_EQ(c.start_ticks, 2000000);
    int64_t position = 0;
    ASSERT_EQ(vorn_seek(e.get(), 0, &position), VORN_OK);
    ASSERT_EQ(vorn_next_subtitle(e.get(), k, &c), VORN_OK);
    EXPECT_EQ(c.start_ticks, 10000000) << "the cue delivered before the seek does not come back";

    Engine f = open_av();
    ASSERT_EQ(vorn_add_external_subtitle(f.get(), media("subs_en.srt").c_str(), nullptr), k);
    const int v = vorn_stream_selected(f.get(), "video");
    vorn_sample s;
    while (vorn_next_sample(f.get(), v, &s) == VORN_OK) {
    }
    ASSERT_EQ(vorn_is_eof(f.get()), 1);
    EXPECT_EQ(vorn_next_subtitle(f.get(), k, &c), VORN_EOF) << "ended with the main input";
    ASSERT_EQ(vorn_flush(f.get(), k), VORN_OK);
    ASSERT_EQ(vorn_next_subtitle(f.get(), k, &c), VORN_OK);
    EXPECT_EQ(c.start_ticks, 2000000);
}

// Once an external track has nothing more, asking it for cues does not read
// the main input on (which would drop the video and audio packets that meet
// full queues): the call answers at once.
TEST(ExternalSubtitle, ExhaustedTrackLeavesTheMainInputAlone) {
    Engine e = open_av();
    const int k = vorn_add_external_subtitle(e.get(), media("subs_en.srt").c_str(), nullptr);
    e->sel_sub2 = -1;
    ASSERT_EQ(cues_of(e.get(), k).size(), 2u);
    const int64_t at = avio_tell(e->fmt->pb);
    vorn_sub_cue c;
    for (const int index : {k, -1}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(vorn_next_subtitle(e.get(), index, &c), VORN_EOF);
        EXPECT_EQ(avio_tell(e->fmt->pb), at);
        EXPECT_EQ(e->eof, 0);
    }
    // With a container track beside it the main input is read as before.
    ASSERT_EQ(vorn_set_subtitle_index(e.get(), 1, 2), 2);
    EXPECT_EQ(vorn_next_subtitle(e.get(), -1, &c), VORN_OK);
    EXPECT_EQ(c.stream_index, 2);
}

// A host read answering 0 is the end of the track's data.
TEST(ExternalSubtitle, ZeroFromTheHostIsTheEndOfItsData) {
    Engine e = open_av();
    MemSource src;
    src.bytes = vt::read_file(media("subs_en.srt"));
    const vorn_io io = src.table(/*with_seek=*/false, /*with_size=*/false);
    const int k = vorn_add_external_subtitle_io(e.get(), &io, "a.srt", nullptr);
    ASSERT_EQ(k, 5);
    EXPECT_EQ(cues_of(e.get(), k).size(), 2u);
    const int reads = src.reads;
    vorn_sub_cue c;
    EXPECT_EQ(vorn_next_subtitle(e.get(), k, &c), VORN_EOF);
    EXPECT_LE(src.reads, reads + 1) << "the end of data is not asked for again and again";
}

TEST(ExternalSubtitle, ClosedEngine) {
    Engine e = open_av();
    const int k = vorn_add_external_subtitle(e.get(), media("subs_en.srt").c_str(), nullptr);
    ASSERT_EQ(k, 5);
    vorn_close(e.get());
    EXPECT_EQ(vorn_add_external_subtitle(e.get(), media("subs_en.srt").c_str(), nullptr), VORN_E_CLOSED);
    vorn_sub_cue c;
    EXPECT_EQ(vorn_next_subtitle(e.get(), k, &c), VORN_E_CLOSED);
}

}  // namespace
