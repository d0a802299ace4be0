/*
 * Writes append to the end of data while reads and getByte move position forward through the same
 * vector, so a pipe can be filled and then read back from its start. Within this class, mode only
 * decides which of the two ends tell reports.
 */
#pragma once
// A memory stream for tests: records what is written, serves reads in
// chunks of at most maxChunk bytes, and counts calls.
#include <algorithm>
#include <cstring>
#include <vector>

#include "stream/DataPipe.h"

class TestPipe final : public DataPipe {
public:
    explicit TestPipe(int32_t streamMode, std::vector<uint8_t> content = {})
        : DataPipe(streamMode), data(std::move(content)) {}

    int32_t sync() override { return 0; }
    uint32_t read(void* buffer, uint32_t length) override
    {
        reads++;
        // With length 8, maxChunk 4 and 10 bytes left, this gives 4; at the end it gives 0 and,
        // unlike getByte, sets no flag.
        size_t n = std::min({size_t(length), maxChunk, data.size() - position});
        if (n)
            std::memcpy(buffer, data.data() + position, n);
        position += n;
        return uint32_t(n);
    }
    uint32_t write(const void* buffer, uint32_t length) override
    {
        writes++;
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        data.insert(data.end(), p, p + length);
        return length;
    }
    int32_t getByte() override
    {
        if (position == data.size()) {
            flags |= StatusIoError;
            return 0;
        }
        return data[position++];
    }
    // Leaves writes unchanged, so that counter covers block writes alone.
    void putByte(int32_t value) override { data.push_back(uint8_t(value)); }
    uint32_t status() override { return flags; }
    uint64_t tell(uint64_t ahead) override { return (mode ? data.size() : position) + ahead; }
    void finish() override { finished++; }

    std::vector<uint8_t> data;
    size_t position = 0;
    size_t maxChunk = ~size_t(0);
    int reads = 0;
    int writes = 0;
    int finished = 0;
};
