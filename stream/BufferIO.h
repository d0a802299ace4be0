#pragma once
// A buffering layer over any other stream; owns the layer below.
#include <cstdint>
#include "stream/DataPipe.h"

class BufferIO : public DataPipe {
public:
    // capacity = requestedSize rounded down to a multiple of 16, at least 4096.
    // Takes ownership of under (deleted with this layer).
    BufferIO(uint32_t requestedSize, DataPipe* under, int32_t streamMode);
    ~BufferIO() override;

    int32_t sync() override;
    uint32_t read(void* buffer, uint32_t length) override;
    uint32_t write(const void* buffer, uint32_t length) override;
    int32_t getByte() override {
        if (cursor >= limit) return refillForByte();
        return *cursor++;
    }
    void putByte(int32_t value) override {
        if (cursor >= limit) {
            flushForByte();
            if (cursor >= limit) return;
        }
        *cursor++ = static_cast<uint8_t>(value);
    }
    uint32_t status() override { return under->status() | flags; }
    uint64_t tell(uint64_t ahead) override {
        return under->tell(ahead + static_cast<uint64_t>(cursor - start));
    }
    void finish() override;
    void clearStatus() override;

    static uint32_t capacityFor(uint32_t requestedSize);

    uint32_t capacity;
    uint8_t* start;
    uint8_t* cursor;
    uint8_t* limit;
    uint8_t wipeOnDestroy = 0;
    DataPipe* under;

private:
    int32_t refillForByte();
    void flushForByte();
};
