#pragma once
// The real data the benchmarks run on: the Canterbury corpus followed by C
// headers, executables and Perl sources of this machine, in name order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "common/corpus.h"

namespace kytbench {

inline std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The corpus files concatenated in name order.
inline std::vector<uint8_t> corpus() {
    std::vector<uint8_t> all;
    for (const char* name : kyttest::CorpusNames) {
        std::vector<uint8_t> f = kyttest::corpusFile(name);
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

// Appends regular files below root in name order until `budget` bytes.
inline void appendTree(std::vector<uint8_t>& out, const std::filesystem::path& root, size_t budget) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    const size_t goal = out.size() + budget;
    for (const fs::path& f : files) {
        if (out.size() >= goal) break;
        std::vector<uint8_t> data = readFile(f);
        const size_t take = std::min(data.size(), goal - out.size());
        out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    }
}

// Corpus, C headers, executables and Perl, repeated to exactly n bytes.
inline std::vector<uint8_t> mixedRealData(uint32_t n) {
    std::vector<uint8_t> data = corpus();
    appendTree(data, "/usr/include", 12u << 20);
    appendTree(data, "/usr/bin", 12u << 20);
    appendTree(data, "/usr/share/perl", n);
    while (data.size() < n)
        data.insert(data.end(), data.begin(),
                    data.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(n - data.size(), data.size())));
    data.resize(n);
    return data;
}

}  // namespace kytbench
