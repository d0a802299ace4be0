// The inverse transform of real blocks, on the calling thread alone and with
// a pool of idle helpers, in alternating rounds, best of each.
//
// usage: bench_inverse_blocks rounds helpers file...
// A file is a block's transform output: its primary index (4 bytes, little
// endian) and then L. Both runs must give the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "blockcoder/BlockSort.h"
#include "platform/WorkerPool.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double milliseconds(F&& f)
{
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s rounds helpers file...\n", argv[0]);
        return 2;
    }
    const int rounds = std::max(1, std::atoi(argv[1]));
    const uint32_t helpers = static_cast<uint32_t>(std::max(1, std::atoi(argv[2])));
    WorkerPool pool(helpers, 1, [](uint32_t, uint32_t) {});
    std::printf("%-28s %9s %9s %9s %7s\n", "block", "bytes", "alone ms", "pool ms", "ratio");
    int failed = 0;
    for (int f = 3; f < argc; ++f) {
        std::ifstream in(argv[f], std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (data.size() < 6) continue;
        const uint32_t p = data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24;
        const uint32_t n = static_cast<uint32_t>(data.size() - 4);
        const uint8_t* L = data.data() + 4;
        std::vector<uint32_t> scratch(InverseScratchWords);
        // Untouched, as a block coder's buffers are: the large-page hints can
        // take effect.
        auto T = std::make_unique_for_overwrite<uint32_t[]>(n + 64);
        auto spareRoom = std::make_unique_for_overwrite<uint8_t[]>(std::max(inverseSpareBytes(n), 1u));
        uint8_t* spare = inverseSpareBytes(n) != 0 ? spareRoom.get() : nullptr;
        std::vector<uint8_t> alone(n), shared(n);
        double aloneBest = 1e9, sharedBest = 1e9;
        for (int round = 0; round < rounds; ++round) {
            aloneBest = std::min(aloneBest, milliseconds([&] {
                inverseTransform(L, n, alone.data(), T.get(), p, scratch.data(), spare);
            }));
            sharedBest = std::min(sharedBest, milliseconds([&] {
                inverseTransform(L, n, shared.data(), T.get(), p, scratch.data(), spare, &pool);
            }));
        }
        const bool same = alone == shared;
        failed += same ? 0 : 1;
        const char* name = std::max(std::strrchr(argv[f], '/'), argv[f] - 1) + 1;
        std::printf("%-28s %9u %9.2f %9.2f %6.3fx %s\n", name, n, aloneBest, sharedBest, sharedBest / aloneBest,
                    same ? "same" : "DIFFERENT");
        std::fflush(stdout);
    }
    return failed == 0 ? 0 : 1;
}
