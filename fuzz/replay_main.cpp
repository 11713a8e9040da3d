// Replays inputs through a fuzz target without libFuzzer, so that the seed
// corpora and saved crashes run as ordinary CTest cases with any compiler.
//
// Usage: TARGET PATH...  A file is one input; a directory gives every regular
// file directly inside it, in name order, so runs are repeatable. One line is
// printed per input before it runs: after a crash, the last line names it.
// Exit status 0 when every input ran, 1 when one could not be read, 2 when
// there was nothing to run (an empty corpus is a broken test, not a pass).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_target.h"

// libFuzzer calls this before the first input when the target defines it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

bool collect(const fs::path& arg, std::vector<fs::path>* inputs) {
    std::error_code ec;
    if (!fs::is_directory(arg, ec)) {
        inputs->push_back(arg);
        return true;
    }
    std::vector<fs::path> files;
    for (fs::directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path());
    if (ec) {
        fprintf(stderr, "cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
        return false;
    }
    std::sort(files.begin(), files.end());
    inputs->insert(inputs->end(), files.begin(), files.end());
    return true;
}

bool read_file(const fs::path& path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i)
        if (!collect(argv[i], &inputs)) return 1;
    if (inputs.empty()) {
        fprintf(stderr, "no inputs\n");
        return 2;
    }

    std::vector<uint8_t> bytes;
    for (const fs::path& path : inputs) {
        if (!read_file(path, &bytes)) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        printf("%s (%zu bytes)\n", path.c_str(), bytes.size());
        fflush(stdout);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    printf("%zu inputs ran\n", inputs.size());
    return 0;
}
