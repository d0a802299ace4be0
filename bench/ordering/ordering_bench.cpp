// Time of the file ordering on trees of many files.
//
//   bench_ordering tree DIR SHAPE COUNT   writes COUNT files into DIR
//   bench_ordering order DIR [MODE] [RUNS] [THREADS]
//                                         times OrderFiles on DIR's files
//
// Shapes: small (200 bytes each: never analysed), text (1 to 8 KiB in a
// few families of similar content: long groups), noise (1.1 to 3 KiB of
// random bytes: nothing is similar, every file is its own group, the worst
// case of the clustering). `order` prints the best time of RUNS (default
// 3) and a hash of the order and group flags, so that two builds can be
// checked for the same result.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/FileOrder.h"

namespace {

namespace fs = std::filesystem;

std::string content(const std::string& shape, std::mt19937& random) {
    std::string s;
    if (shape == "small") {
        s.resize(200);
        for (char& c : s) c = static_cast<char>('a' + random() % 26);
    } else if (shape == "text") {
        static const char* families[] = {
            "int main(void) { return x[i] + y * 3 - f(q, w, e); }\n",
            "The quick brown fox jumps over the lazy dog, said Alice.\n",
            "<tr><td class=\"name\">value</td><td>42</td></tr>\n",
            "0.125 0.250 0.375 0.500 -1.000e+03 7.5\n"};
        const std::string family = families[random() % 4];
        const size_t size = 1024 + random() % 7168;
        while (s.size() < size) {
            s += family;
            if (random() % 3 == 0) s += static_cast<char>(' ' + random() % 95);
        }
        s.resize(size);
    } else {
        s.resize(1100 + random() % 2000);
        for (char& c : s) c = static_cast<char>(random());
    }
    return s;
}

int makeTree(const fs::path& dir, const std::string& shape, uint32_t count) {
    std::mt19937 random(count);
    const char* extensions[] = {".c", ".txt", ".html", ".dat", ""};
    for (uint32_t i = 0; i < count; ++i) {
        const fs::path sub = dir / std::to_string(i / 1000);
        fs::create_directories(sub);
        std::ofstream(sub / (std::to_string(i) + extensions[random() % 5]), std::ios::binary)
            << content(shape, random);
    }
    return 0;
}

int timeOrder(const fs::path& dir, int mode, int runs, uint32_t threads) {
    std::vector<std::string> collected;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) collected.push_back(entry.path().string());
    }
    std::sort(collected.begin(), collected.end());
    double best = 1e30;
    uint64_t hash = 0;
    for (int run = 0; run < runs; ++run) {
        std::vector<std::string> names = collected;
        std::vector<uint8_t> flags;
        const auto start = std::chrono::steady_clock::now();
        const int result = threads > 1 ? OrderFiles(names, mode, flags, nullptr, threads)
                                       : OrderFiles(names, mode, flags);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, seconds);
        if (result != OrderOk) {
            std::fprintf(stderr, "OrderFiles failed: %d\n", result);
            return 1;
        }
        hash = 1469598103934665603ull;
        for (size_t i = 0; i < names.size(); ++i) {
            for (char c : names[i]) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
            hash = (hash ^ (flags[i] + 1u)) * 1099511628211ull;
        }
    }
    std::printf("%zu files  mode %d  %.4f s  groups-hash %016llx\n", collected.size(), mode, best,
                static_cast<unsigned long long>(hash));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "tree" && argc == 5) return makeTree(argv[2], argv[3], static_cast<uint32_t>(std::atol(argv[4])));
    if (command == "order" && argc >= 3) {
        return timeOrder(argv[2], argc > 3 ? std::atoi(argv[3]) : SolidAnalysisName, argc > 4 ? std::atoi(argv[4]) : 3,
                         argc > 5 ? static_cast<uint32_t>(std::atoi(argv[5])) : 1);
    }
    std::fprintf(stderr, "usage: %s tree DIR small|text|noise COUNT | order DIR [MODE] [RUNS] [THREADS]\n", argv[0]);
    return 2;
}
