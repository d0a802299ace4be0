// Every input under fuzz/regressions/<target>/ once made a fuzzer fail; each
// is replayed through the same entry so that the fault stays fixed. The seed
// corpora are replayed too: they are valid streams, so they exercise the
// entries' round-trip checks on good data.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/entries/FuzzEntries.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec))
        if (item.is_regular_file() && item.path().filename().string()[0] != '.') files.push_back(item.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t replay(const fuzz::Target& target, const char* area) {
    const fs::path folder = fs::path(KYT_SOURCE_DIR) / "fuzz" / area / std::string(target.name);
    size_t n = 0;
    for (const fs::path& file : filesIn(folder)) {
        SCOPED_TRACE(file.string());
        std::vector<uint8_t> input = readAll(file);
        // A failure aborts the process with the sanitizer's or the check's report.
        EXPECT_EQ(target.run(input.data(), input.size()), 0);
        ++n;
    }
    return n;
}

class FuzzReplay : public ::testing::TestWithParam<fuzz::Target> {};

TEST_P(FuzzReplay, RegressionInputs) { replay(GetParam(), "regressions"); }

TEST_P(FuzzReplay, SeedInputs) { EXPECT_GT(replay(GetParam(), "seeds"), 0u) << "no seeds for this target"; }

// The empty input and a few short ones reach every entry's edge of the
// parameter bytes.
TEST_P(FuzzReplay, ShortInputs) {
    const uint8_t bytes[8] = {0xFF, 0x00, 0x07, 0x80, 0x01, 0xFE, 0x10, 0x02};
    for (size_t n = 0; n <= sizeof bytes; ++n) EXPECT_EQ(GetParam().run(bytes, n), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(fuzz::Targets),
                         [](const ::testing::TestParamInfo<fuzz::Target>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
