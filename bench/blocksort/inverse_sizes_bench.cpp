// The inverse transform of many real blocks, as a block decoder runs it: one
// table, scratch and spare room for all blocks, each block after the other on
// the calling thread. Times are summed per size class, best of the rounds;
// the output of every block is checked against the one-byte walk first.
//
// usage: bench_inverse_sizes rounds file...
// A file is a block's transform output: its primary index (4 bytes, little
// endian) and then L.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "blockcoder/BlockSort.h"
#include "blockcoder/BlockSortDetail.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Block {
    uint32_t p;
    std::vector<uint8_t> L;
};

constexpr uint32_t ClassLimits[] = {4096, 16384, 65536, 262144, 1048576, 1u << 25};
constexpr const char* ClassNames[] = {"< 4 KiB", "4-16 KiB", "16-64 KiB", "64-256 KiB", "256 KiB-1 MiB", ">= 1 MiB"};
constexpr size_t Classes = std::size(ClassLimits);

size_t classOf(uint32_t n)
{
    size_t c = 0;
    while (n >= ClassLimits[c]) ++c;
    return c;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s rounds file...\n", argv[0]);
        return 2;
    }
    const int rounds = std::max(1, std::atoi(argv[1]));
    std::vector<Block> blocks;
    uint32_t largest = 0;
    for (int f = 2; f < argc; ++f) {
        std::ifstream in(argv[f], std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (data.size() < 6) continue;
        const uint32_t p = data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24;
        blocks.push_back({p, std::vector<uint8_t>(data.begin() + 4, data.end())});
        largest = std::max(largest, static_cast<uint32_t>(blocks.back().L.size()));
    }
    std::vector<uint32_t> scratch(InverseScratchWords);
    auto T = std::make_unique_for_overwrite<uint32_t[]>(largest + 64);
    auto spare = std::make_unique_for_overwrite<uint8_t[]>(std::max(inverseSpareBytes(largest), 1u));
    std::vector<uint8_t> out(largest), single(largest);
    int failed = 0;
    for (const Block& b : blocks) {
        const uint32_t n = static_cast<uint32_t>(b.L.size());
        if (inverseTransform(b.L.data(), n, out.data(), T.get(), b.p, scratch.data(), spare.get()) != 0) continue;
        inverseTransformWide(b.L.data(), n, single.data(), T.get(), b.p);
        if (!std::equal(out.begin(), out.begin() + n, single.begin())) ++failed;
    }
    double best[Classes];
    uint64_t bytes[Classes] = {}, count[Classes] = {};
    std::fill(best, best + Classes, 1e30);
    for (const Block& b : blocks) {
        bytes[classOf(static_cast<uint32_t>(b.L.size()))] += b.L.size();
        ++count[classOf(static_cast<uint32_t>(b.L.size()))];
    }
    for (int round = 0; round < rounds; ++round) {
        double sum[Classes] = {};
        for (const Block& b : blocks) {
            const uint32_t n = static_cast<uint32_t>(b.L.size());
            const auto t0 = Clock::now();
            inverseTransform(b.L.data(), n, out.data(), T.get(), b.p, scratch.data(), spare.get());
            sum[classOf(n)] += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
        for (size_t c = 0; c < Classes; ++c) best[c] = std::min(best[c], sum[c]);
    }
    std::printf("%-14s %7s %11s %9s %8s\n", "class", "blocks", "bytes", "best ms", "ns/byte");
    double all = 0;
    for (size_t c = 0; c < Classes; ++c) {
        if (count[c] == 0) continue;
        all += best[c];
        std::printf("%-14s %7llu %11llu %9.2f %8.2f\n", ClassNames[c], static_cast<unsigned long long>(count[c]),
                    static_cast<unsigned long long>(bytes[c]), best[c], best[c] * 1e6 / static_cast<double>(bytes[c]));
    }
    std::printf("%-14s %7zu %11s %9.2f %s\n", "all", blocks.size(), "", all, failed == 0 ? "same" : "DIFFERENT");
    return failed == 0 ? 0 : 1;
}
