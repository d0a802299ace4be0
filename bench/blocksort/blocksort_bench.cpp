// Forward and inverse block sort against libdivsufsort's divbwt and
// inverse_bw_transform, side by side on the same inputs.
//
// usage: bench_blocksort [shared-dir [name-filter]]
// (default: the build's shared folder, all inputs)
#include <divsufsort.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "blockcoder/BlockSort.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes readFile(const std::filesystem::path& path, size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    Bytes data;
    char buffer[65536];
    while (in && data.size() < limit) {
        in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, limit - data.size())));
        data.insert(data.end(), buffer, buffer + in.gcount());
    }
    return data;
}

Bytes corpus(const std::string& shared)
{
    std::vector<std::filesystem::path> files;
    for (auto& e : std::filesystem::directory_iterator(shared + "/canterbury")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    Bytes all;
    for (auto& f : files) {
        Bytes b = readFile(f, SIZE_MAX);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

// Real data: the corpus, then regular files from /usr/bin and /usr/share in
// name order, up to 256 KiB of each, until the size is reached.
Bytes realMix(const std::string& shared, size_t size)
{
    Bytes mix = corpus(shared);
    std::vector<std::filesystem::path> files;
    for (const char* dir : {"/usr/bin", "/usr/share/doc", "/usr/share/perl", "/usr/include"}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    // Interleave binaries and text: take files by a fixed stride.
    for (size_t start = 0; start < 7 && mix.size() < size; ++start)
        for (size_t i = start; i < files.size() && mix.size() < size; i += 7) {
            Bytes b = readFile(files[i], 262144);
            mix.insert(mix.end(), b.begin(), b.end());
        }
    mix.resize(std::min(mix.size(), size));
    return mix;
}

Bytes periodic(size_t n, size_t period, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes unit(period);
    for (auto& c : unit) c = static_cast<uint8_t>(rng());
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = unit[i % period];
    return b;
}

Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    return b;
}

template <typename F>
double seconds(F&& f)
{
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Row {
    std::string name;
    size_t n;
    double ourForward, refForward, ourInverse, refInverse;
    bool roundTrip;
};

Row measure(const std::string& name, Bytes data)
{
    const uint32_t n = static_cast<uint32_t>(data.size());
    data.resize(data.size() + BlockSortSpareBytes);
    std::vector<int32_t> ranks(n + 64);
    std::vector<uint32_t> inverseScratch(InverseScratchWords);
    std::vector<uint32_t> scratch(BlockSortScratchWords);
    Bytes L(n), back(n), refL(n), refBack(n);
    uint32_t p = 0;
    Row r{name, n, 1e9, 1e9, 1e9, 1e9, true};
    // Best of a few alternating runs, so that both sides see the same load.
    const int repeats = n <= (16u << 20) ? 3 : 2;
    for (int round = 0; round < repeats; ++round) {
        r.ourForward = std::min(r.ourForward, seconds([&] {
            sortRotations(data.data(), ranks.data(), n, scratch.data());
            p = transformOutput(data.data(), ranks.data(), L.data(), n);
        }));
        r.ourInverse = std::min(r.ourInverse, seconds([&] {
            inverseTransform(L.data(), n, back.data(), reinterpret_cast<uint32_t*>(ranks.data()), p, inverseScratch.data());
        }));
        r.roundTrip = r.roundTrip && std::equal(back.begin(), back.end(), data.begin());
        saidx_t refP = 0;
        r.refForward = std::min(r.refForward, seconds([&] {
            refP = divbwt(data.data(), refL.data(), ranks.data(), static_cast<saidx_t>(n));
        }));
        r.refInverse = std::min(r.refInverse, seconds([&] {
            inverse_bw_transform(refL.data(), refBack.data(), ranks.data(), static_cast<saidx_t>(n), refP);
        }));
        r.roundTrip = r.roundTrip && std::equal(refBack.begin(), refBack.end(), data.begin());
    }
    std::printf("%-28s %10zu %9.3f %9.3f %6.2fx %9.3f %9.3f %6.2fx %s\n", r.name.c_str(), r.n, r.ourForward,
                r.refForward, r.ourForward / r.refForward, r.ourInverse, r.refInverse,
                r.ourInverse / r.refInverse, r.roundTrip ? "ok" : "ROUND TRIP FAILED");
    std::fflush(stdout);
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string shared = argc > 1 ? argv[1] : KYT_TEST_DATA;
    std::string filter = argc > 2 ? argv[2] : "";
    const size_t big = BlockSortMaxLength;  // the largest block
    const size_t degenerate = 8u << 20;
    std::printf("%-28s %10s %9s %9s %7s %9s %9s %7s\n", "input", "bytes", "fwd s", "dss s", "ratio", "inv s",
                "dss s", "ratio");
    bool ok = true;
    auto run = [&](const std::string& name, Bytes data) {
        if (name.find(filter) != std::string::npos) ok = measure(name, std::move(data)).roundTrip && ok;
    };
    run("canterbury concatenated", corpus(shared));
    run("real mix 32 MiB", realMix(shared, big));
    run("random 32 MiB", randomBytes(big, 1));
    run("one repeated byte 32 MiB", Bytes(big, 'a'));
    for (size_t period : {2u, 3u, 5u, 7u, 8u, 13u, 16u, 17u})
        run("period " + std::to_string(period) + " (8 MiB)", periodic(degenerate, period, static_cast<uint32_t>(period)));
    {
        Bytes unit = randomBytes(1u << 20, 9), rep;
        for (int i = 0; i < 8; ++i) rep.insert(rep.end(), unit.begin(), unit.end());
        run("1 MiB random x 8", rep);
    }
    {
        Bytes unit = corpus(shared), rep;
        unit.resize(500000);
        while (rep.size() < degenerate) rep.insert(rep.end(), unit.begin(), unit.end());
        rep.resize(degenerate);
        run("500 kB text repeated (8 MiB)", rep);
    }
    {
        Bytes runs(degenerate);
        for (size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<uint8_t>((i / 4099) % 3);
        run("runs of 4099 (8 MiB)", runs);
    }
    return ok ? 0 : 1;
}
