// Forward and inverse block sort against libdivsufsort's divbwt and
// inverse_bw_transform, side by side on the same inputs.
//
// usage: bench_blocksort [shared-dir [name-filter]]
// (default: the build's shared folder, all inputs)
//        bench_blocksort --inverse [rounds [shared-dir [name-filter]]]
// (the inverse alone, with and without spare room for the walk along many
// chains, on 3 MiB inputs and the corpus files, interleaved rounds, best of
// each)
#include <divsufsort.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blockcoder/BlockSort.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Reads at most limit bytes; SIZE_MAX means the whole file. A file that can't be opened gives an
// empty result, because the loop tests the stream first.
Bytes readFile(const std::filesystem::path& path, size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    Bytes data;
    char buffer[65536];
    while (in && data.size() < limit) {
        // The request shrinks near the limit, so data never exceeds it: a limit of 262144 is met
        // by four full reads. At the end of the file gcount() tells how much of the buffer is
        // valid.
        in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, limit - data.size())));
        data.insert(data.end(), buffer, buffer + in.gcount());
    }
    return data;
}

Bytes corpus(const std::string& shared)
{
    std::vector<std::filesystem::path> files;
    for (auto& e : std::filesystem::directory_iterator(shared + "/canterbury")) files.push_back(e.path());
    // Directory iteration has no defined order; sorting makes the concatenation the same on each
    // run.
    std::sort(files.begin(), files.end());
    Bytes all;
    for (auto& f : files) {
        Bytes b = readFile(f, SIZE_MAX);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

// Regular files under dir (not following links), in name order.
std::vector<std::filesystem::path> filesUnder(const char* dir)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With an error code, a folder that is missing or can't be opened gives an empty list instead
    // of an exception.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // is_regular_file follows links, so a link to a file would pass without the separate
        // is_symlink test.
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Real data: the corpus, then regular files from /usr/bin and /usr/share in
// name order, up to 256 KiB of each, until the size is reached.
Bytes realMix(const std::string& shared, size_t size)
{
    Bytes mix = corpus(shared);
    std::vector<std::filesystem::path> files;
    for (const char* dir : {"/usr/bin", "/usr/share/doc", "/usr/share/perl", "/usr/include"}) {
        const std::vector<std::filesystem::path> found = filesUnder(dir);
        files.insert(files.end(), found.begin(), found.end());
    }
    // Sorts the full paths of the four folders together, so the result doesn't depend on the order
    // in which they were searched.
    std::sort(files.begin(), files.end());
    // Interleave binaries and text: take files by a fixed stride.
    for (size_t start = 0; start < 7 && mix.size() < size; ++start)
        for (size_t i = start; i < files.size() && mix.size() < size; i += 7) {
            Bytes b = readFile(files[i], 262144);
            mix.insert(mix.end(), b.begin(), b.end());
        }
    // Cuts off what the last file added beyond size. If the files run out first, the mix stays
    // shorter than asked for.
    mix.resize(std::min(mix.size(), size));
    return mix;
}

// Repeats a random unit of period bytes. The last copy is cut short when period doesn't divide n:
// 8 MiB with period 3 ends after 2 bytes of a unit.
Bytes periodic(size_t n, size_t period, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes unit(period);
    for (auto& c : unit) c = static_cast<uint8_t>(rng());
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = unit[i % period];
    return b;
}

// The fixed seed gives the same bytes on each run, so timings of different builds can be compared.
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

// Times both libraries on one input and prints a row. Each round runs forward before inverse, as
// the inverse needs the L and primary index just made. data is taken by value because it is
// lengthened here.
Row measure(const std::string& name, Bytes data)
{
    // The length is taken before the spare bytes are added: they are room for the sort and not
    // part of the block.
    const uint32_t n = static_cast<uint32_t>(data.size());
    data.resize(data.size() + BlockSortSpareBytes);
    // One array serves all four timed calls: as ranks for the sort, as the table of the inverse,
    // and as work space for the library. Its contents don't outlive a step, so transformOutput
    // must directly follow sortRotations.
    std::vector<int32_t> ranks(n + 64);
    std::vector<uint32_t> inverseScratch(InverseScratchWords);
    std::vector<uint32_t> scratch(BlockSortScratchWords);
    Bytes L(n), back(n), refL(n), refBack(n);
    uint32_t p = 0;
    Row r{name, n, 1e9, 1e9, 1e9, 1e9, true};
    // Best of a few alternating runs, so that both sides see the same load.
    const int repeats = n <= (16u << 20) ? 3 : 2;
    // Inputs up to 16 MiB get three rounds and larger ones two. Starting the times at 1e9 lets the
    // first round replace them.
    for (int round = 0; round < repeats; ++round) {
        r.ourForward = std::min(r.ourForward, seconds([&] {
            sortRotations(data.data(), ranks.data(), n, scratch.data());
            p = transformOutput(data.data(), ranks.data(), L.data(), n);
        }));
        r.ourInverse = std::min(r.ourInverse, seconds([&] {
            inverseTransform(L.data(), n, back.data(), reinterpret_cast<uint32_t*>(ranks.data()), p, inverseScratch.data());
        }));
        // The range compared is that of back, n bytes, so the spare bytes at the end of data don't
        // count. One failed round keeps roundTrip false.
        r.roundTrip = r.roundTrip && std::equal(back.begin(), back.end(), data.begin());
        // Declared outside the lambdas because divbwt returns the primary index that
        // inverse_bw_transform needs.
        saidx_t refP = 0;
        r.refForward = std::min(r.refForward, seconds([&] {
            refP = divbwt(data.data(), refL.data(), ranks.data(), static_cast<saidx_t>(n));
        }));
        r.refInverse = std::min(r.refInverse, seconds([&] {
            inverse_bw_transform(refL.data(), refBack.data(), ranks.data(), static_cast<saidx_t>(n), refP);
        }));
        r.roundTrip = r.roundTrip && std::equal(refBack.begin(), refBack.end(), data.begin());
    }
    // Ratios are our time divided by the library's, so a value below 1 means ours was faster.
    std::printf("%-28s %10zu %9.3f %9.3f %6.2fx %9.3f %9.3f %6.2fx %s\n", r.name.c_str(), r.n, r.ourForward,
                r.refForward, r.ourForward / r.refForward, r.ourInverse, r.refInverse,
                r.ourInverse / r.refInverse, r.roundTrip ? "ok" : "ROUND TRIP FAILED");
    std::fflush(stdout);
    return r;
}

// The start of the largest program in /usr/bin.
Bytes executableSlice(size_t size)
{
    std::filesystem::path largest;
    uintmax_t most = 0;
    for (auto& f : filesUnder("/usr/bin")) {
        std::error_code ec;
        const uintmax_t s = std::filesystem::file_size(f, ec);
        // Files whose size can't be read are passed over; among equals the first in name order
        // stays, as the test is strict.
        if (!ec && s > most) most = s, largest = f;
    }
    return largest.empty() ? Bytes() : readFile(largest, size);
}

// Uncompressed documentation texts in name order, up to 256 KiB of each.
Bytes textSlice(size_t size)
{
    Bytes text;
    for (auto& f : filesUnder("/usr/share/doc")) {
        if (text.size() >= size) break;
        if (f.extension() == ".gz" || f.extension() == ".xz" || f.extension() == ".bz2") continue;
        // The limit also covers what is still missing, so the text never exceeds size, though it
        // may fall short when the files run out.
        Bytes b = readFile(f, std::min<size_t>(262144, size - text.size()));
        text.insert(text.end(), b.begin(), b.end());
    }
    return text;
}

// The inverse alone: the walk along many chains (spare room given) against
// the walk without spare room, interleaved, best of each.
bool measureInverse(const std::string& name, Bytes data, int rounds)
{
    const uint32_t n = static_cast<uint32_t>(data.size());
    // Inputs of 0 or 1 bytes, such as an empty slice when no program was found, are skipped and
    // count as passed.
    if (n < 2) return true;
    data.resize(data.size() + BlockSortSpareBytes);
    // The sort and the inverse use the same scratch one after the other, so it has the larger of
    // the two sizes.
    std::vector<uint32_t> scratch(std::max(InverseScratchWords, BlockSortScratchWords));
    // Untouched, as a block coder's buffers are: the large-page hints can
    // take effect.
    std::unique_ptr<int32_t[]> ranks = std::make_unique_for_overwrite<int32_t[]>(n + 64);
    // The extra byte keeps the array from being empty when inverseSpareBytes(n) is 0.
    std::unique_ptr<uint8_t[]> spare = std::make_unique_for_overwrite<uint8_t[]>(inverseSpareBytes(n) + 1);
    Bytes L(n), one(n), two(n);
    sortRotations(data.data(), ranks.get(), n, scratch.data());
    const uint32_t p = transformOutput(data.data(), ranks.get(), L.data(), n);
    // The ranks are no longer needed once transformOutput has made L, so their memory becomes the
    // table of the inverse. The forward step runs once, untimed, and its L and p feed each round.
    uint32_t* T = reinterpret_cast<uint32_t*>(ranks.get());
    double single = 1e9, chains = 1e9;
    for (int round = 0; round < rounds; ++round) {
        single = std::min(single, seconds([&] { inverseTransform(L.data(), n, one.data(), T, p, scratch.data()); }));
        chains = std::min(chains, seconds([&] {
            inverseTransform(L.data(), n, two.data(), T, p, scratch.data(), spare.get());
        }));
    }
    // one is checked against the input and two against one, so both walks must restore the data.
    // The buffers hold the result of the last round.
    const bool ok = std::equal(one.begin(), one.end(), data.begin()) && one == two;
    std::printf("%-28s %9u %9.2f %9.2f %6.3fx %s\n", name.c_str(), n, 1e3 * single, 1e3 * chains, chains / single,
                ok ? "ok" : "ROUND TRIP FAILED");
    std::fflush(stdout);
    return ok;
}

int inverseOnly(int rounds, const std::string& shared, const std::string& filter)
{
    const size_t size = 3u << 20;
    std::printf("%-28s %9s %9s %9s %7s\n", "input", "bytes", "plain ms", "chains ms", "ratio");
    bool ok = true;
    auto measure = [&](const std::string& name, auto&& make) {
        // make() is called only for a matching name, so inputs filtered out are never built; an
        // empty filter matches any name. measureInverse stands before ok, so later inputs still
        // run after a failure.
        if (name.find(filter) != std::string::npos) ok = measureInverse(name, make(), rounds) && ok;
    };
    for (auto& f : filesUnder((shared + "/canterbury").c_str()))
        measure(f.filename().string(), [&] { return readFile(f, SIZE_MAX); });
    measure("canterbury concatenated", [&] { return corpus(shared); });
    // The parts are 256, 512, 1024, 1536, 2048 and 3072 KiB.
    for (size_t part : {size / 12, size / 6, size / 3, size / 2, 2 * size / 3, size}) {
        const std::string mib = std::to_string(part >> 10) + " KiB";
        measure("executable " + mib, [&] { return executableSlice(part); });
        measure("text " + mib, [&] { return textSlice(part); });
    }
    measure("random 3 MiB", [&] { return randomBytes(size, 1); });
    measure("one byte 3 MiB", [&] { return Bytes(size, 'a'); });
    // 3145728 is 3 * 1048576, so the block is a whole number of units and rotations three bytes
    // apart are identical. The next input has 3145729 bytes, which 7 doesn't divide, so its last
    // unit is cut.
    measure("period 3 (3 MiB)", [&] { return periodic(size, 3, 3); });
    measure("period 7, odd (3 MiB + 1)", [&] { return periodic(size + 1, 7, 7); });
    measure("random 16 MiB", [&] { return randomBytes(16u << 20, 2); });
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // At least one round is forced, even for text that atoi turns into 0, because the output
    // buffers are filled only inside the rounds.
    if (argc > 1 && std::string(argv[1]) == "--inverse")
        return inverseOnly(argc > 2 ? std::max(1, std::atoi(argv[2])) : 7, argc > 3 ? argv[3] : KYT_TEST_DATA,
                           argc > 4 ? argv[4] : "");
    std::string shared = argc > 1 ? argv[1] : KYT_TEST_DATA;
    std::string filter = argc > 2 ? argv[2] : "";
    const size_t big = BlockSortMaxLength;  // the largest block
    const size_t degenerate = 8u << 20;
    std::printf("%-28s %10s %9s %9s %7s %9s %9s %7s\n", "input", "bytes", "fwd s", "dss s", "ratio", "inv s",
                "dss s", "ratio");
    bool ok = true;
    auto run = [&](const std::string& name, Bytes data) {
        // The input is already built when its name is tested. measure comes before ok, so a failed
        // row doesn't stop those that follow.
        if (name.find(filter) != std::string::npos) ok = measure(name, std::move(data)).roundTrip && ok;
    };
    run("canterbury concatenated", corpus(shared));
    run("real mix 32 MiB", realMix(shared, big));
    run("random 32 MiB", randomBytes(big, 1));
    run("one repeated byte 32 MiB", Bytes(big, 'a'));
    // Periods 2, 8 and 16 divide 8 MiB evenly; the others leave a cut unit at the end.
    for (size_t period : {2u, 3u, 5u, 7u, 8u, 13u, 16u, 17u})
        run("period " + std::to_string(period) + " (8 MiB)", periodic(degenerate, period, static_cast<uint32_t>(period)));
    {
        Bytes unit = randomBytes(1u << 20, 9), rep;
        // Eight whole copies make each rotation equal to those 1 MiB away, so comparing them never
        // finds a difference.
        for (int i = 0; i < 8; ++i) rep.insert(rep.end(), unit.begin(), unit.end());
        run("1 MiB random x 8", rep);
    }
    {
        Bytes unit = corpus(shared), rep;
        // 16 copies of 500000 bytes are 8000000, still below 8388608, so a 17th is added and the
        // excess cut off.
        unit.resize(500000);
        while (rep.size() < degenerate) rep.insert(rep.end(), unit.begin(), unit.end());
        rep.resize(degenerate);
        run("500 kB text repeated (8 MiB)", rep);
    }
    {
        Bytes runs(degenerate);
        // Bytes 0 to 4098 are 0, 4099 to 8197 are 1, 8198 to 12296 are 2, and then 0 follows
        // again.
        for (size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<uint8_t>((i / 4099) % 3);
        run("runs of 4099 (8 MiB)", runs);
    }
    return ok ? 0 : 1;
}
