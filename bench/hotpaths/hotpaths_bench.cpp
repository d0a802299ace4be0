// Throughput of the block compressor's hot paths, each alone: the forward
// transform, the inverse transform, distance encoding and decoding, and the
// whole encodeBlock / decodeBlock, on the concatenated corpus and on a full
// largest block of mixed real data. Best of N runs per figure.
//
//   bench_hotpaths [runs [stage]]  timings (default 5 runs); stage limits
//                             them to forward, inverse, dc-enc, dc-dec,
//                             block-enc or block-dec (the stages it needs
//                             still run once, untimed)
//   bench_hotpaths hash       SHA-256 of each whole block record (method 1)
//                             for the pinned inputs and the 32 MiB mix
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "blockcoder/BlockCoder.h"
#include "common/real_data.h"
#include "blockcoder/BlockSort.h"
#include "blockcoder/DistanceCoder.h"
#include "coding/BitBuffer.h"
#include "coding/RangeCoder.h"
#include "crypto/Checksum.h"
#include "crypto/Hash.h"
#include "golden/golden_data.h"
#include "stream/MemIO.h"

namespace {

namespace fs = std::filesystem;
using golden::Bytes;

// Comes to 33554431, one byte less than 32 MiB, and equals the last step that capacityFor tries.
constexpr uint32_t LargestCapacity = 62 * 524288 + 1048575;
constexpr uint32_t DefaultCapacity = 4 * 524288 + 1048575;

using kytbench::mixedRealData;

// Collects what an encoder writes in a growing byte vector. It is built with 1 because BlockCoder
// encodes on a stream whose mode is not 0; the reading calls just return 0. Bytes pile up across
// blocks until the caller clears them.
class Sink : public DataPipe {
public:
    Sink() : DataPipe(1) {}
    int32_t sync() override { return 0; }
    uint32_t read(void*, uint32_t) override { return 0; }
    uint32_t write(const void* b, uint32_t n) override {
        bytes.insert(bytes.end(), static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + n);
        return n;
    }
    int32_t getByte() override { return 0; }
    void putByte(int32_t v) override { bytes.push_back(static_cast<uint8_t>(v)); }
    uint32_t status() override { return flags; }
    Bytes bytes;
};

std::string sha256(const Bytes& b) {
    SHA256 h;
    h.reset();
    h.update(b.data(), static_cast<uint32_t>(b.size()));
    // The digest is read through this pointer while h is still in scope.
    const uint8_t* d = h.result();
    std::string hex;
    // Two hex digits and the terminating zero; %02x keeps a leading zero, so 10 becomes "0a".
    char two[3];
    for (int i = 0; i < 32; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        hex += two;
    }
    return hex;
}

// Picks the smallest capacity step that holds n bytes: 1048575 fits step 0, while 1048576 needs
// step 1, 1572863. Callers keep n within LargestCapacity, as the block is copied into a buffer
// made for that capacity.
uint32_t capacityFor(size_t n) {
    for (uint32_t c = 0; c < 63; ++c)
        if (c * 524288u + 1048575u >= n) return c * 524288u + 1048575u;
    return LargestCapacity;
}

// Whole block record plus end record; false when it does not decode back.
bool blockRecord(const Bytes& data, int method, Bytes& record) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    const uint32_t capacity = capacityFor(n);
    std::unique_ptr<Checksum> digest(createChecksum(ChecksumCRC16));
    Sink sink;
    {
        // The inner scope ends the encoder, freeing its large buffers, before the decoder
        // allocates its own.
        BlockCoder encoder(capacity, method, &sink, digest.get());
        encoder.start();
        std::memcpy(encoder.blockBuffer(), data.data(), n);
        // The list of file ends has one entry, so the whole block counts as a single file.
        uint32_t end = n;
        if (encoder.encodeBlock(n, {&end, 1}) != 0) return false;
        encoder.finish();
    }
    record = sink.bytes;
    MemIO input(0);
    input.attach(record.data(), record.size());
    // Capacity must match the encoder's, because start() seeds the running check value with it and
    // verifyEnd() compares the final value.
    BlockCoder decoder(capacity, method, &input, digest.get());
    decoder.start();
    // The order follows the stream: the block, then the zero length byte that makes the second
    // decodeBlock return 0, then the four check bytes read by verifyEnd.
    return decoder.decodeBlock(false) == static_cast<int32_t>(n) &&
           std::memcmp(decoder.output(), data.data(), n) == 0 && decoder.decodeBlock(false) == 0 &&
           decoder.verifyEnd() == 0;
}

// Returns seconds, the shortest of the runs. With runs below 1 it would return the 1e30 start
// value, so callers pass at least 1.
double best(int runs, const std::function<void()>& f) {
    double b = 1e30;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return b;
}

// Best of runs when stage is timed (or no stage was chosen), else one run.
const char* onlyStage = nullptr;
double timed(const char* stage, int runs, const std::function<void()>& f) {
    if (onlyStage != nullptr && std::strcmp(onlyStage, stage) != 0) {
        // The whole-block stages feed nothing else.
        const bool blockStages = std::strncmp(onlyStage, "block", 5) == 0;
        // With "inverse" chosen, forward still runs once to supply its input and both block stages
        // are skipped; with "block-dec" chosen, every other stage runs once.
        if (std::strncmp(stage, "block", 5) != 0 || blockStages) f();
        // The zero makes the MB/s division give infinity, so a stage that was not timed prints as
        // inf.
        return 0;
    }
    return best(runs, f);
}

// Runs the stages in dependency order: forward fills last and primary, inverse and dc-enc read
// them, dc-dec reads what dc-enc packed, and block-dec reads the record of block-enc. Each
// decoding result is compared with its source, and one mismatch turns the final word of the line
// into MISMATCH.
void timeAll(const char* name, const Bytes& data, int runs) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    Bytes block(data);
    // The sort may overwrite the room behind the block, so that room has to exist.
    block.resize(n + BlockSortSpareBytes);
    std::vector<int32_t> ranks(n + 64);
    std::vector<uint32_t> scratch(BlockSortScratchWords);
    // The block coder hands the inverse its tables, as here.
    std::vector<uint32_t> inverseScratch(InverseScratchWords);
    Bytes last(n + 4160), back(n + 4160);
    uint32_t primary = 0;
    const double fwd = timed("forward", runs, [&] {
        // Each run sorts a fresh copy of the data; the copying counts in the forward time.
        std::memcpy(block.data(), data.data(), n);
        sortRotations(block.data(), ranks.data(), n, scratch.data());
        primary = transformOutput(block.data(), ranks.data(), last.data(), n);
    });
    const double inv = timed("inverse", runs, [&] {
        // The array that held the sort's ranks serves here as the inverse's work area, so the
        // ranks must not be relied on after this stage.
        inverseTransform(last.data(), n, back.data(), reinterpret_cast<uint32_t*>(ranks.data()), primary,
                         inverseScratch.data());
    });
    // Has to come before the distance decoding, which reuses back for its own output.
    bool ok = std::memcmp(back.data(), data.data(), n) == 0;

    DistanceCoder coder;
    // Two streams share this buffer: range-coded bytes grow forward from the start and raw bits
    // grow backward from the end. The extra half and 4096 bytes leave space between them.
    Bytes payload(n + n / 2 + 4096);
    size_t rangeBytes = 0, bitBytes = 0;
    const double enc = timed("dc-enc", runs, [&] {
        MemIO memory(1);
        memory.attach(payload.data(), payload.size());
        RangeCoder range;
        range.startEncoding(memory);
        BitBuffer bits(payload.data(), payload.size(), true);
        coder.encode(last.data(), n, ranks.data(), &range, &bits);
        // Both coders are flushed before their lengths are taken, so that pending bits and bytes
        // are counted.
        bits.flush();
        range.flush();
        rangeBytes = static_cast<size_t>(memory.tell(0));
        bitBytes = bits.length();
    });
    // Closes the gap between the two streams, so that the raw bits again end at the last byte,
    // where the decoder starts on them. For n = 1000000 the buffer has 1504096 bytes; with 200000
    // range and 50000 bit bytes, packed gets the first 200000 and those from offset 1454096 on,
    // 250000 in all.
    Bytes packed(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(rangeBytes));
    packed.insert(packed.end(), payload.end() - static_cast<ptrdiff_t>(bitBytes), payload.end());
    const double dec = timed("dc-dec", runs, [&] {
        MemIO memory(0);
        memory.attach(packed.data(), packed.size());
        RangeCoder range;
        range.startDecoding(memory);
        BitBuffer bits(packed.data(), packed.size(), true);
        ok &= coder.decode(back.data(), n, &range, &bits) == n;
    });
    // Distance decoding gives back the transformed bytes, so the comparison is with last and not
    // with data.
    ok &= std::memcmp(back.data(), last.data(), n) == 0;

    const uint32_t capacity = capacityFor(n);
    std::unique_ptr<Checksum> digest(createChecksum(ChecksumCRC16));
    Sink sink;
    uint32_t end = n;
    const double benc = timed("block-enc", runs, [&] {
        // Without this, each run would add another record to those already collected.
        sink.bytes.clear();
        // Building the coder, with its allocations, is inside the timed part, as it is for the
        // decoder below.
        BlockCoder encoder(capacity, 1, &sink, digest.get());
        encoder.start();
        std::memcpy(encoder.blockBuffer(), data.data(), n);
        encoder.encodeBlock(n, {&end, 1});
    });
    Bytes record = sink.bytes;
    const double bdec = timed("block-dec", runs, [&] {
        MemIO input(0);
        input.attach(record.data(), record.size());
        BlockCoder d(capacity, 1, &input, digest.get());
        d.start();
        // The length is tested first, so the contents are compared only when a whole block came
        // out.
        ok &= d.decodeBlock(false) == static_cast<int32_t>(n) && std::memcmp(d.output(), data.data(), n) == 0;
    });
    const double mb = n / 1e6;
    std::printf("%-10s n=%u forward %7.2f inverse %7.2f dc-enc %7.2f dc-dec %7.2f block-enc %6.2f block-dec %6.2f MB/s %s\n",
                name, n, mb / fwd, mb / inv, mb / enc, mb / dec, mb / benc, mb / bdec, ok ? "ok" : "MISMATCH");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "hash") == 0) {
        std::vector<golden::Input> all = golden::inputs();
        // This input is built from files of the machine it runs on, so its hash is comparable only
        // between builds run over the same files.
        all.push_back({"mix-32M", mixedRealData(LargestCapacity)});
        for (const golden::Input& in : all) {
            Bytes record;
            bool ok = blockRecord(in.data, 1, record);
            // The exit status is 0 whatever the outcome; a failed round trip shows only in this
            // word.
            std::printf("%-14s %s %s\n", in.name.c_str(), sha256(record).c_str(), ok ? "ok" : "MISMATCH");
        }
        return 0;
    }
    // Text that is not a number reads as 0 and is raised to one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (argc > 2) onlyStage = argv[2];
    Bytes text = golden::corpus();
    timeAll("corpus", text, runs);
    Bytes mixed = mixedRealData(LargestCapacity);
    // The large block gets half the runs, rounded down but at least one: 5 gives 2, and 1 stays 1.
    timeAll("mix-32M", mixed, std::max(1, runs / 2));
    return 0;
}
