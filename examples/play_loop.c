/* A player's loop on the public interface alone: opens a file with the
 * default configuration, prints what it holds, plays it to the end, seeks
 * back to the middle and plays to the end again, counting what arrives.
 *
 *   play_loop FILE
 *   cc -std=c99 play_loop.c $(pkg-config --cflags --libs vorn) -o play_loop
 *
 * The loop takes the samples of the selected video and audio streams with
 * vorn_next_any(), which pulls the one furthest behind in time, and asks
 * for subtitle cues after every sample: the host guide's loop, which loses
 * nothing with the default configuration. Each pass prints one line:
 *   play from S s: frames=N samples=N cues=N
 * (samples are audio samples per channel), the seek prints
 *   seek: target_ticks=N position_ticks=N
 * and at the end every stream prints the packets it lost at a full queue:
 *   stream N: dropped_packets=N
 * Exit status: 0 success, 1 the file does not open or a call fails,
 * 2 a bad command line.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vorn.h>

typedef struct play_counts {
    long long frames;  /* video frames */
    long long samples; /* audio samples per channel (nb_samples) */
    long long cues;    /* subtitle cues, every selected track */
} play_counts;

/* A closed engine still answers its getters: the interface never frees the
 * record, which lives until the process ends. Held here, it stays reachable
 * to the end (a leak checker would otherwise report it). */
static vorn_engine* engine;

static double seconds(int64_t ticks) { return (double)ticks / 1e7; }

/* Says which call failed. The engine's message is shown only when the
 * failure is the one it recorded: not every failure records one, and an
 * older message would name the wrong cause. */
static int report_failure(vorn_engine* e, const char* call, int rc) {
    if (vorn_last_error_code(e) == rc && vorn_last_error(e)[0])
        fprintf(stderr, "play_loop: %s: %s (%d)\n", call, vorn_last_error(e), rc);
    else
        fprintf(stderr, "play_loop: %s failed (%d)\n", call, rc);
    return rc;
}

static void print_streams(vorn_engine* e) {
    const int count = vorn_stream_count(e, "all");
    printf("duration: %.3f s, %d streams\n", seconds(vorn_duration_ticks(e)), count);
    for (int i = 0; i < count; ++i) {
        const char* kind = vorn_stream_field(e, "all", i, "kind");
        printf("stream %d: %s %s", i, kind, vorn_stream_field(e, "all", i, "codec"));
        if (strcmp(kind, "video") == 0)
            printf(" %sx%s %s fps", vorn_stream_field(e, "all", i, "width"),
                   vorn_stream_field(e, "all", i, "height"), vorn_stream_field(e, "all", i, "fps"));
        else if (strcmp(kind, "audio") == 0)
            printf(" %s Hz, %s channels", vorn_stream_field(e, "all", i, "sample_rate"),
                   vorn_stream_field(e, "all", i, "channels"));
        const char* language = vorn_stream_field(e, "all", i, "language");
        if (language[0]) printf(" [%s]", language);
        /* "attachment" and "other" are not selection kinds: the call answers
         * VORN_E_INVALID, which matches no index. */
        if (vorn_stream_selected(e, kind) == i) printf(" (selected)");
        printf("\n");
    }
}

/* Takes every cue there is now. VORN_EOF only means "nothing now": the
 * cue of a packet not yet read comes after a later sample. */
static int take_cues(vorn_engine* e, play_counts* counts) {
    vorn_sub_cue cue;
    int rc;
    while ((rc = vorn_next_subtitle(e, -1, &cue)) == VORN_OK) ++counts->cues;
    return rc < 0 ? report_failure(e, "vorn_next_subtitle", rc) : VORN_OK;
}

/* Plays from where the engine stands to the end of the input. */
static int play(vorn_engine* e, play_counts* counts) {
    vorn_sample sample;
    int index;
    int rc;
    /* The stream furthest behind in time comes first: the other stream's
     * packets, read meanwhile, wait in its queue, which holds what the
     * decoders need. */
    while ((rc = vorn_next_any(e, &index, &sample)) == VORN_OK) {
        if (index == vorn_stream_selected(e, "video"))
            ++counts->frames;
        else
            counts->samples += sample.nb_samples;
        if (take_cues(e, counts) < 0) return -1;
    }
    if (rc < 0) return report_failure(e, "vorn_next_any", rc);
    /* At the end of the input every cue read with the last packets is due. */
    return take_cues(e, counts) < 0 ? -1 : VORN_OK;
}

static int play_and_print(vorn_engine* e, int64_t from_ticks) {
    play_counts counts = {0, 0, 0};
    if (play(e, &counts) < 0) return -1;
    printf("play from %.3f s: frames=%lld samples=%lld cues=%lld\n", seconds(from_ticks), counts.frames,
           counts.samples, counts.cues);
    return VORN_OK;
}

/* Everything between open and close; answers the exit status. */
static int run(vorn_engine* e, const char* path) {
    printf("file: %s\n", path);
    print_streams(e);
    if (vorn_stream_selected(e, "video") < 0 && vorn_stream_selected(e, "audio") < 0) {
        fprintf(stderr, "play_loop: %s: no video or audio stream to play\n", path);
        return 1;
    }
    if (play_and_print(e, 0) < 0) return 1;

    /* An accurate seek: every selected stream starts again at the first
     * sample at or after the target. A source of unknown length starts over. */
    const int64_t duration_ticks = vorn_duration_ticks(e);
    const int64_t target_ticks = duration_ticks > 0 ? duration_ticks / 2 : 0;
    int64_t position_ticks = 0;
    const int rc = vorn_seek(e, target_ticks, &position_ticks);
    if (rc < 0) {
        report_failure(e, "vorn_seek", rc);
        return 1;
    }
    printf("seek: target_ticks=%lld position_ticks=%lld\n", (long long)target_ticks,
           (long long)position_ticks);
    if (play_and_print(e, target_ticks) < 0) return 1;

    for (int i = 0; i < vorn_stream_count(e, "all"); ++i)
        printf("stream %d: dropped_packets=%s\n", i, vorn_stream_field(e, "all", i, "dropped_packets"));
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    engine = vorn_open_path(argv[1], NULL);
    if (!engine) {
        fprintf(stderr, "play_loop: %s: cannot open\n", argv[1]);
        return 1;
    }
    const int status = run(engine, argv[1]);
    vorn_close(engine);
    return status;
}
