#pragma once
// Shared fixtures for the block compressor tests: a growable output stream,
// deterministic data generators and the corpus.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/corpus.h"
#include "stream/DataPipe.h"

namespace blocktest {

// Writing stream that appends to a vector.
class VectorSink : public DataPipe {
public:
    VectorSink() : DataPipe(1) {}
    int32_t sync() override { return 0; }
    uint32_t read(void*, uint32_t) override { flags |= StatusIoError; return 0; }
    uint32_t write(const void* buffer, uint32_t length) override {
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        bytes.insert(bytes.end(), p, p + length);
        return length;
    }
    int32_t getByte() override { flags |= StatusIoError; return 0; }
    void putByte(int32_t value) override { bytes.push_back(static_cast<uint8_t>(value)); }
    uint32_t status() override { return flags; }
    std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng() >> 24);
    return v;
}

inline std::vector<uint8_t> periodic(size_t n, uint32_t period, uint32_t seed) {
    std::vector<uint8_t> unit = randomBytes(period, seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = unit[i % period];
    return v;
}

}  // namespace blocktest
