// The library's folders form layers along the path a frame takes, and each
// one only looks down: base (plain helpers, no engine record), engine (the
// records and what only they own), platform (the Direct3D 11 hooks), input
// (host I/O, the deadline, a growing source), pipeline (demux, queues,
// decoding, filters, conversion, seeking, cues), tools (grab, checksum
// report, combining), api (every exported function, and only there). This
// reads the sources as they stand in the tree, so a file that includes a
// header of a higher layer, a file outside every layer and an export outside
// api fail here, each in the case of the layer it sits in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Lowest first: a file may include headers of its own layer and below.
const std::vector<std::string> kLayers = {"base", "engine", "platform", "input", "pipeline", "tools", "api"};

// This file lies in tests/, beside src/.
fs::path source_root() { return fs::path(__FILE__).parent_path().parent_path() / "src"; }

int rank_of(const std::string& folder) {
    const auto at = std::find(kLayers.begin(), kLayers.end(), folder);
    return at == kLayers.end() ? -1 : static_cast<int>(at - kLayers.begin());
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> sources_of(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file() &&
            (entry.path().extension() == ".h" || entry.path().extension() == ".cpp"))
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Every include of the library's own headers that runs up the layer order,
// or names a header outside every layer, as "FILE: HEADER" lines.
std::vector<std::string> upward_includes(const std::string& layer) {
    static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::string> found;
    const int own = rank_of(layer);
    for (const fs::path& file : sources_of(source_root() / layer)) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            const std::string header = m[1];
            if (header == "vorn.h") continue;  // the public interface, below every layer
            const auto slash = header.find('/');
            const int rank = slash == std::string::npos ? -1 : rank_of(header.substr(0, slash));
            if (rank < 0 || rank > own) found.push_back(file.filename().string() + ": " + header);
        }
    }
    return found;
}

class LayerIncludes : public ::testing::TestWithParam<std::string> {};

TEST_P(LayerIncludes, NamesOnlyHeadersOfItsOwnLayerOrBelow) {
    ASSERT_TRUE(fs::is_directory(source_root() / GetParam())) << source_root() / GetParam();
    ASSERT_FALSE(sources_of(source_root() / GetParam()).empty());
    const std::vector<std::string> upward = upward_includes(GetParam());
    std::string list;
    for (const std::string& u : upward) list += "\n  " + u;
    EXPECT_TRUE(upward.empty()) << GetParam()
                                << " includes a higher layer or a header outside the layers:" << list;
}

// The mark of an export, outside api/, is a function the host can call that
// does not sit with the others (and skips their argument checks).
class LayerBelowTheInterface : public ::testing::TestWithParam<std::string> {};

TEST_P(LayerBelowTheInterface, ExportsNothing) {
    std::string files;
    for (const fs::path& file : sources_of(source_root() / GetParam()))
        if (read_file(file).find("VORN_API") != std::string::npos) files += " " + file.filename().string();
    EXPECT_TRUE(files.empty()) << GetParam() << " defines exported functions:" << files;
}

std::string layer_name(const ::testing::TestParamInfo<std::string>& layer) { return layer.param; }

INSTANTIATE_TEST_SUITE_P(Layers, LayerIncludes, ::testing::ValuesIn(kLayers), layer_name);
INSTANTIATE_TEST_SUITE_P(Layers, LayerBelowTheInterface,
                         ::testing::ValuesIn(std::vector<std::string>(kLayers.begin(), kLayers.end() - 1)),
                         layer_name);

// Every source of the library sits in a layer: a file at the top or in a
// folder of its own would be outside the order the cases above check.
TEST(LayerFolders, HoldEveryLibrarySource) {
    std::string stray;
    for (const auto& entry : fs::recursive_directory_iterator(source_root())) {
        if (!entry.is_regular_file()) continue;
        const fs::path rel = fs::relative(entry.path(), source_root());
        if (rel == "libvorn.map") continue;  // the version script, not a source
        const std::string folder = rel.begin()->string();
        if (std::distance(rel.begin(), rel.end()) != 2 || rank_of(folder) < 0) stray += " " + rel.string();
    }
    EXPECT_TRUE(stray.empty()) << "outside the layers:" << stray;
}

}  // namespace
