// Distance decoder alone on real blocks: files are cut into default-size
// blocks, each passed through the long-match filter and the block sort as
// the block compressor does (the segment stage aside), and the sorted
// output saved; timing then codes every saved block, checks the round trip,
// hashes the payloads (to show the encoder's output unchanged) and times
// DistanceCoder::decode over all of them.
//
//   bench_distance prepare OUT PATH...   blocks of the files under PATHs
//                                        (name order) plus one block of the
//                                        concatenated corpus, into OUT
//   bench_distance time FILE [RUNS]      decode MB/s (the best of RUNS (5)
//                                        for each block, summed), for the
//                                        file blocks and the corpus
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "blockcoder/BlockLzp.h"
#include "blockcoder/BlockSort.h"
#include "blockcoder/DistanceCoder.h"
#include "coding/BitBuffer.h"
#include "coding/RangeCoder.h"
#include "common/real_data.h"
#include "crypto/Hash.h"
#include "stream/MemIO.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t DefaultCapacity = 4 * 524288 + 1048575;

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void appendTree(const fs::path& root, Bytes& all) {
    std::vector<fs::path> files;
    if (fs::is_regular_file(root)) files.push_back(root);
    else
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        Bytes b = readFile(f);
        all.insert(all.end(), b.begin(), b.end());
    }
}

// The sort output of one block after the long-match filter.
Bytes sortedBlock(const uint8_t* data, uint32_t n) {
    std::vector<int32_t> ranks(size_t{DefaultCapacity} + 64);
    std::vector<uint32_t> scratch(BlockSortScratchWords);
    Bytes one(DefaultCapacity + 4160), two(DefaultCapacity + 4160);
    std::memcpy(one.data(), data, n);
    BlockLzp lzp(DefaultCapacity, ranks.data(), ranks.size());
    uint8_t* block = one.data();
    uint8_t* spare = two.data();
    uint32_t type = 0, extra = 0;
    lzp.filterBlock(block, spare, n, type, extra);
    sortRotations(block, ranks.data(), n, scratch.data());
    Bytes out(n);
    transformOutput(block, ranks.data(), out.data(), n);
    return out;
}

int prepare(const char* outName, int count, char** paths) {
    Bytes all;
    for (int i = 0; i < count; ++i) appendTree(paths[i], all);
    std::vector<Bytes> blocks;
    for (size_t at = 0; at < all.size(); at += DefaultCapacity) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(DefaultCapacity, all.size() - at));
        blocks.push_back(sortedBlock(all.data() + at, n));
    }
    const Bytes text = kytbench::corpus();
    blocks.push_back(sortedBlock(text.data(), static_cast<uint32_t>(text.size())));
    std::ofstream out(outName, std::ios::binary);
    for (const Bytes& b : blocks) {
        const uint32_t n = static_cast<uint32_t>(b.size());
        out.write(reinterpret_cast<const char*>(&n), 4);
        out.write(reinterpret_cast<const char*>(b.data()), n);
    }
    std::printf("%zu blocks, %zu bytes of input\n", blocks.size(), all.size() + text.size());
    return 0;
}

struct Coded {
    Bytes data;
    Bytes payload;  // range-coded bytes, then the raw bits
};

int timeDecoding(const char* name, int runs) {
    const Bytes file = readFile(name);
    std::vector<Coded> blocks;
    for (size_t at = 0; at + 4 <= file.size();) {
        uint32_t n;
        std::memcpy(&n, file.data() + at, 4);
        at += 4;
        blocks.push_back({Bytes(file.begin() + static_cast<ptrdiff_t>(at), file.begin() + static_cast<ptrdiff_t>(at + n)), {}});
        at += n;
    }
    DistanceCoder coder;
    SHA256 hash;
    hash.reset();
    size_t total = 0, coded = 0;
    std::vector<int32_t> work(size_t{DefaultCapacity} + 64);
    for (Coded& b : blocks) {
        const uint32_t n = static_cast<uint32_t>(b.data.size());
        Bytes room(n + n / 2 + 4096);
        MemIO memory(1);
        memory.attach(room.data(), room.size());
        RangeCoder range;
        range.startEncoding(memory);
        BitBuffer bits(room.data(), room.size(), true);
        coder.encode(b.data.data(), n, work.data(), &range, &bits);
        bits.flush();
        range.flush();
        const size_t rangeBytes = static_cast<size_t>(memory.tell(0));
        b.payload.assign(room.begin(), room.begin() + static_cast<ptrdiff_t>(rangeBytes));
        b.payload.insert(b.payload.end(), room.end() - static_cast<ptrdiff_t>(bits.length()), room.end());
        hash.update(b.payload.data(), static_cast<uint32_t>(b.payload.size()));
        total += n;
        coded += b.payload.size();
    }
    // Best time of each block over the runs; the last block is the corpus.
    Bytes out(DefaultCapacity);
    bool ok = true;
    std::vector<double> best(blocks.size(), 1e30);
    for (int r = 0; r < runs; ++r) {
        for (size_t i = 0; i < blocks.size(); ++i) {
            const Coded& b = blocks[i];
            const uint32_t n = static_cast<uint32_t>(b.data.size());
            const auto t0 = std::chrono::steady_clock::now();
            MemIO memory(0);
            memory.attach(const_cast<uint8_t*>(b.payload.data()), b.payload.size());
            RangeCoder range;
            range.startDecoding(memory);
            BitBuffer bits(const_cast<uint8_t*>(b.payload.data()), b.payload.size(), true);
            ok &= coder.decode(out.data(), n, &range, &bits) == n;
            best[i] = std::min(best[i], std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            if (r == 0) ok &= std::memcmp(out.data(), b.data.data(), n) == 0;
        }
    }
    double mixSeconds = 0;
    size_t mixBytes = 0;
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        mixSeconds += best[i];
        mixBytes += blocks[i].data.size();
    }
    const uint8_t* d = hash.result();
    std::printf("%zu blocks %zu -> %zu bytes payload hash %02x%02x%02x%02x%02x%02x%02x%02x decode: files %.2f MB/s, "
                "corpus %.2f MB/s %s\n",
                blocks.size(), total, coded, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], mixBytes / 1e6 / mixSeconds,
                blocks.back().data.size() / 1e6 / best.back(), ok ? "ok" : "MISMATCH");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "prepare") == 0) return prepare(argv[2], argc - 3, argv + 3);
    if (argc >= 3 && std::strcmp(argv[1], "time") == 0) return timeDecoding(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
    std::fprintf(stderr, "usage: bench_distance prepare OUT PATH... | time FILE [RUNS]\n");
    return 2;
}
