#pragma once
// A writing stream that appends every byte to a vector, for the tests and
// fuzz harnesses that capture what an encoder writes. Reading from it is an
// error.
#include <cstdint>
#include <vector>

#include "stream/DataPipe.h"

class VectorPipe final : public DataPipe {
public:
    VectorPipe() : DataPipe(1) {}
    int32_t sync() override { return 0; }
    uint32_t read(void*, uint32_t) override {
        flags |= StatusIoError;
        return 0;
    }
    uint32_t write(const void* buffer, uint32_t length) override {
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        bytes.insert(bytes.end(), p, p + length);
        return length;
    }
    int32_t getByte() override {
        flags |= StatusIoError;
        return 0;
    }
    void putByte(int32_t value) override { bytes.push_back(static_cast<uint8_t>(value)); }
    uint32_t status() override { return flags; }
    uint64_t tell(uint64_t ahead) override { return bytes.size() + ahead; }

    std::vector<uint8_t> bytes;
};
