// Replays the fuzzer's seed corpus and every kept finding through the same
// harness as the fuzz target, in the ordinary (gcc, sanitizer) builds, so
// that a fixed fault stays fixed without clang.
#include "tests/fuzz/eq_fuzz_input.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#ifndef FUZZ_INPUT_DIR
#error "FUZZ_INPUT_DIR must name the tests/fuzz directory"
#endif

namespace {

std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> paths;
    DIR* d = opendir(dir.c_str());
    if (!d) return paths;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        paths.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string slurp(const std::string& path)
{
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[65536];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, k);
    fclose(f);
    return s;
}

class FuzzReplay : public ::testing::TestWithParam<const char*> {};

TEST_P(FuzzReplay, EveryKeptInputHoldsTheInvariants)
{
    std::vector<std::string> paths = files_in(std::string(FUZZ_INPUT_DIR) + "/" + GetParam());
    if (std::string(GetParam()) == "corpus") {
        ASSERT_FALSE(paths.empty());
    }
    for (const std::string& p : paths) {
        std::string data = slurp(p);
        EXPECT_EQ(eq_fuzz_one(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzReplay, ::testing::Values("corpus", "regress"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// The volume index comes from the bytes after the first NUL (any int,
// INT_MIN included), and the document ends at that NUL.
TEST(FuzzHarness, ExtremeVolumeIndicesAndEmptyTexts)
{
    const std::string doc = "{\"schema\":1,\"loudness\":{\"enabled\":true}}";
    const std::string inputs[] = {
        doc,
        doc + std::string("\0", 1),
        doc + std::string("\0\x07", 2),
        doc + std::string("\0\xff\xff\xff\xff", 5),
        doc + std::string("\0\x00\x00\x00\x80garbage", 12),
        std::string("\0{", 2),
        std::string(),
    };
    for (const std::string& in : inputs) {
        EXPECT_EQ(eq_fuzz_one(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0)
            << in.size();
    }
}

}  // namespace
