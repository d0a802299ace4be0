#pragma once
// Byte access to a BitBuffer that bit-level code fills or drains at the same
// time: bytes go through the BitBuffer's own accumulator, so byte writes and
// bit writes interleave in order. The BitBuffer is not owned.
#include <cstdint>
#include "coding/BitBuffer.h"
#include "stream/DataPipe.h"

class BitStreamWrap : public DataPipe {
public:
    BitStreamWrap(int32_t streamMode, BitBuffer& wrapped)
        : DataPipe(streamMode), bits(&wrapped), startUsed(static_cast<uint64_t>(wrapped.length())) {}

    int32_t sync() override { return 0; }
    uint32_t read(void* buffer, uint32_t length) override;
    uint32_t write(const void* buffer, uint32_t length) override;
    int32_t getByte() override;
    void putByte(int32_t value) override;
    // 1 when the BitBuffer's cursor is at its limit, else 0.
    uint32_t status() override { return bits->atEnd() ? 1u : 0u; }

    // Bytes the BitBuffer moved since this wrapper was made, plus offset.
    uint64_t position(uint64_t offset) const {
        return static_cast<uint64_t>(bits->length()) - startUsed + offset;
    }

    BitBuffer* bits;
    uint64_t startUsed;
};
