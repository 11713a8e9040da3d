// Building the media information document once a source is open: the time
// of one vorn_info_json call, as the median of rounds of many calls. A
// benchmark, never a test: nothing fails on the figure.
//
//   bench_info_doc FILE [CALLS]
#include <vorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE [CALLS]\n", argv[0]);
        return 2;
    }
    const int calls = argc > 2 ? atoi(argv[2]) : 2000;
    static vorn_engine* engine;  // the interface keeps the record for the life of the process
    engine = vorn_open_path(argv[1], nullptr);
    if (!engine) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    size_t bytes = strlen(vorn_info_json(engine));  // first call grows the buffer
    std::vector<double> rounds;
    for (int r = 0; r < 9; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) bytes = strlen(vorn_info_json(engine));
        rounds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                         calls);
    }
    std::sort(rounds.begin(), rounds.end());
    printf("%s: %d streams, document %zu bytes, %.2f us per vorn_info_json (median of 9 x %d calls)\n", argv[1],
           vorn_stream_count(engine, "all"), bytes, rounds[rounds.size() / 2], calls);
    vorn_close(engine);
    return 0;
}
