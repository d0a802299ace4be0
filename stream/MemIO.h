#pragma once
// A stream over a caller's memory area (not owned). Running out of data or
// room sets StatusIoError and moves only what fits.
#include <cstddef>
#include <cstdint>
#include "stream/DataPipe.h"

class MemIO : public DataPipe {
public:
    explicit MemIO(int32_t streamMode) : DataPipe(streamMode) {}

    // Clears the status and makes [address, address + length) the area.
    // A reading stream never writes through address.
    void attach(const void* address, size_t length) {
        flags = 0;
        first = cursor = static_cast<uint8_t*>(const_cast<void*>(address));
        limit = first + length;
    }

    int32_t sync() override { return 0; }
    uint32_t read(void* buffer, uint32_t length) override;
    uint32_t write(const void* buffer, uint32_t length) override;
    int32_t getByte() override {
        if (cursor == limit) {
            flags |= StatusIoError;
            return 0;
        }
        return *cursor++;
    }
    void putByte(int32_t value) override {
        if (cursor == limit) {
            flags |= StatusIoError;
            return;
        }
        *cursor++ = static_cast<uint8_t>(value);
    }
    uint32_t status() override { return flags; }
    uint64_t tell(uint64_t ahead) override { return ahead + static_cast<uint64_t>(cursor - first); }
    void finish() override {}

    uint8_t* writtenStart() const { return first; }
    size_t remaining() const { return static_cast<size_t>(limit - cursor); }

    uint8_t* first = nullptr;
    uint8_t* cursor = nullptr;
    uint8_t* limit = nullptr;

private:
    // Bytes of a transfer of length that fit; sets StatusIoError when not all.
    size_t fitting(uint32_t length);
};
