// Whole-block throughput of the block compressor (encodeBlock and
// decodeBlock) and the memory it touches, for the concatenated corpus and
// for a full largest-capacity block of mixed real data.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "blockcoder/BlockCoder.h"
#include "common/real_data.h"
#include "crypto/Checksum.h"
#include "stream/MemIO.h"

namespace {

namespace fs = std::filesystem;

// 62 * 524288 + 1048575 = 33554431, one byte short of 32 MiB; the same sum with 4 gives 3145727,
// one byte short of 3 MiB.
constexpr uint32_t LargestCapacity = 62 * 524288 + 1048575;
constexpr uint32_t DefaultCapacity = 4 * 524288 + 1048575;

using kytbench::corpus;
using kytbench::mixedRealData;

// Resident memory now, in KiB.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The line reads like "VmRSS:   5120 kB": stol skips the blanks after the colon and stops at
    // the unit, giving 5120. Without such a line the result is 0.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

class Sink : public DataPipe {
public:
    // Filling the room with ones makes its pages resident before run() takes its first memory
    // reading; clear() then keeps the capacity, so appending within that room adds nothing to the
    // encoder's figure.
    explicit Sink(size_t room) : DataPipe(1), bytes(room, 1) { bytes.clear(); }
    int32_t sync() override { return 0; }
    uint32_t read(void*, uint32_t) override { return 0; }
    uint32_t write(const void* b, uint32_t n) override {
        bytes.insert(bytes.end(), static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + n);
        return n;
    }
    int32_t getByte() override { return 0; }
    void putByte(int32_t v) override { bytes.push_back(static_cast<uint8_t>(v)); }
    uint32_t status() override { return flags; }
    std::vector<uint8_t> bytes;
};

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Encodes data as one block into a Sink, then decodes the Sink's bytes with a second coder and
// compares. data must not be larger than capacity, as it is copied whole into the encoder's block
// buffer.
void run(const char* name, const std::vector<uint8_t>& data, uint32_t capacity, int method) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    Sink sink(n + (n >> 3) + 4096);
    std::unique_ptr<Checksum> digest(createChecksum(ChecksumCRC16));
    long before = residentKiB();
    long encoderKiB = 0;
    long decoderKiB = 0;
    double encodeSeconds = 0;
    {
        BlockCoder encoder(capacity, method, &sink, digest.get());
        encoder.start();
        std::memcpy(encoder.blockBuffer(), data.data(), n);
        // The list of ends passed to encodeBlock has this single entry, equal to the block length.
        uint32_t end = n;
        auto t0 = std::chrono::steady_clock::now();
        int32_t r = encoder.encodeBlock(n, {&end, 1});
        encodeSeconds = secondsSince(t0);
        // Read while the encoder still exists, since its buffers go at the end of this scope.
        // finish() comes later and is outside the timing.
        encoderKiB = residentKiB() - before;
        encoder.finish();
        if (r != 0) std::printf("encodeBlock failed: %d\n", r);
    }

    MemIO input(0);
    input.attach(sink.bytes.data(), sink.bytes.size());
    double decodeSeconds = 0;
    bool same = false;
    {
        BlockCoder decoder(capacity, method, &input, digest.get());
        decoder.start();
        auto t0 = std::chrono::steady_clock::now();
        int32_t r = decoder.decodeBlock(false);
        decodeSeconds = secondsSince(t0);
        decoderKiB = residentKiB() - before;
        // The order matters: the bytes are compared only once the length is right, then a further
        // decodeBlock must return 0 for the end of the data before verifyEnd is asked.
        same = r == static_cast<int32_t>(n) && std::memcmp(decoder.output(), data.data(), n) == 0 &&
               decoder.decodeBlock(false) == 0 && decoder.verifyEnd() == 0;
    }
    // Speeds count 10^6 bytes per MB, while the memory line below uses MiB.
    double mb = n / 1e6;
    std::printf("%-28s method %d  %9u -> %9zu bytes (%.3f bpc)  encode %6.2f MB/s  decode %6.2f MB/s  %s\n", name,
                method, n, sink.bytes.size(), 8.0 * sink.bytes.size() / n, mb / encodeSeconds, mb / decodeSeconds,
                same ? "ok" : "MISMATCH");
    std::printf("%-28s memory touched: encoder %.1f MiB (%.2f x capacity), decoder %.1f MiB (%.2f x capacity)\n", "",
                encoderKiB / 1024.0, encoderKiB * 1024.0 / capacity, decoderKiB / 1024.0,
                decoderKiB * 1024.0 / capacity);
}

}  // namespace

int main() {
    std::vector<uint8_t> text = corpus();
    run("Canterbury concatenated", text, DefaultCapacity, 1);
    std::vector<uint8_t> mixed = mixedRealData(LargestCapacity);
    run("32 MiB mixed real data", mixed, LargestCapacity, 1);
    return 0;
}
