// Opening and probing a source: the engine (open, stream table, chapters,
// attachments, default choice, close) against a direct FFmpeg loop doing
// the same demuxer work (avformat_open_input, avformat_find_stream_info,
// avformat_close_input). Both run in alternation; the median ratio
// engine / direct is printed. Then the open/close rate of the engine with
// the default decoder threads (one per core: FFmpeg sets up each frame
// thread of each decoder at open) and with one thread per decoder, as a
// host that only probes would open. A benchmark, never a test: nothing
// fails on the figure.
//
//   bench_open FILE [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internals.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

constexpr const char* kOneThread = R"({"video":{"max_decoder_threads":1},"audio":{"max_decoder_threads":1}})";

double run_engine(const char* path, int opens, const char* config = nullptr) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < opens; ++i) {
        vorn_engine* e = vorn_open_path(path, config);
        if (!e) {
            fprintf(stderr, "cannot open %s\n", path);
            exit(1);
        }
        vorn_close(e);
        vorn_free_instance(e);  // the interface keeps closed records; the benchmark does not
    }
    return seconds_since(t0);
}

double run_direct(const char* path, int opens) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < opens; ++i) {
        AVFormatContext* fmt = nullptr;
        if (avformat_open_input(&fmt, path, nullptr, nullptr) < 0) exit(1);
        if (avformat_find_stream_info(fmt, nullptr) < 0) exit(1);
        av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        avformat_close_input(&fmt);
    }
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 2 ? atoi(argv[2]) : 7;
    const int opens = 20;
    av_log_set_level(AV_LOG_ERROR);
    run_engine(argv[1], 2);  // warm the page cache and FFmpeg's tables
    run_direct(argv[1], 2);
    std::vector<double> ratios, engine, direct;
    for (int r = 0; r < rounds; ++r) {
        engine.push_back(run_engine(argv[1], opens));
        direct.push_back(run_direct(argv[1], opens));
        ratios.push_back(engine.back() / direct.back());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    printf("open+probe+close of %s, %d opens x %d rounds\n", argv[1], opens, rounds);
    printf("engine %.3f ms/open, direct FFmpeg %.3f ms/open, median ratio engine/direct %.3f\n",
           median(engine) * 1000 / opens, median(direct) * 1000 / opens, median(ratios));

    // The rate over a second's worth of opens per round, both settings in alternation.
    const int rate_opens = std::max(opens, static_cast<int>(1.0 / (median(engine) / opens)));
    std::vector<double> threaded, single;
    run_engine(argv[1], 2, kOneThread);
    for (int r = 0; r < rounds; ++r) {
        threaded.push_back(rate_opens / run_engine(argv[1], rate_opens));
        single.push_back(rate_opens / run_engine(argv[1], rate_opens, kOneThread));
    }
    printf("open/close rate: %.0f opens/s with max_decoder_threads 0 (the default), "
           "%.0f opens/s with 1\n", median(threaded), median(single));
    return 0;
}
