// Pieces the tests share that need nothing of the library, so that test
// programs which only run processes (the player's) can use them too.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vt {

// A directory of the test's own under /tmp, removed with everything in it.
struct ScratchDir {
    std::string path;
    explicit ScratchDir(const char* prefix) {
        std::string name = std::string("/tmp/vorn-") + prefix + "-XXXXXX";
        if (mkdtemp(name.data())) path = name;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Names the cases of a parameterized test by their `name` member.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& p) {
    return p.param.name;
}

}  // namespace vt
