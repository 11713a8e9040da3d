/* Opens a media file through the installed vorn interface and prints its
 * duration and stream count.
 *
 *   cc open_file.c $(pkg-config --cflags --libs vorn) -o open_file
 */
#include <stdio.h>
#include <vorn.h>

/* A closed engine still answers its getters; the interface never frees the
 * record, which lives until the process ends. */
static vorn_engine* engine;

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    engine = vorn_open_path(argv[1], NULL);
    if (!engine) {
        fprintf(stderr, "%s: cannot open\n", argv[1]);
        return 1;
    }
    printf("duration_ticks=%lld streams=%d\n", (long long)vorn_duration_ticks(engine),
           vorn_stream_count(engine, "all"));
    vorn_close(engine);
    return 0;
}
