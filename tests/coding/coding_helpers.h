#pragma once
// Helpers for coder tests: run an encoding pass into memory and a decoding
// pass over the produced bytes, checking the decoder consumes them exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "coding/RangeCoder.h"
#include "stream/MemIO.h"

template <class Body>
std::vector<uint8_t> rangeEncode(Body body, size_t room = 1u << 22) {
    std::vector<uint8_t> buffer(room);
    MemIO out(1);
    out.attach(buffer.data(), buffer.size());
    RangeCoder coder;
    coder.startEncoding(out);
    body(coder);
    coder.flush();
    EXPECT_EQ(out.status(), 0u) << "encoder ran out of room";
    buffer.resize(static_cast<size_t>(out.tell(0)));
    return buffer;
}

// Decodes with body and checks that exactly all bytes were consumed and the
// data was consistent.
template <class Body>
void rangeDecodeExactly(const std::vector<uint8_t>& bytes, Body body) {
    MemIO in(0);
    in.attach(bytes.data(), bytes.size());
    RangeCoder coder;
    coder.startDecoding(in);
    body(coder);
    EXPECT_EQ(in.tell(0), bytes.size()) << "decoder byte count differs";
    EXPECT_EQ(in.status(), 0u);
    EXPECT_EQ(coder.errorFlag, 0);
}

// Records every interval handed to it; used to check how utilities split
// their values into coder calls.
struct RecordingCoder final : EntropyCoder {
    struct Call {
        uint32_t cumulative, frequency, total;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    uint32_t maxTotal() override { return 16384; }
    void flush() override {}
    void startEncoding(DataPipe&) override {}
    void startDecoding(DataPipe&) override {}
    uint32_t decodeTarget(uint32_t) override { return 0; }
    void decodeUpdate(uint32_t, uint32_t, uint32_t) override {}
    void encode(uint32_t c, uint32_t f, uint32_t t) override { calls.push_back({c, f, t}); }
};

inline std::ostream& operator<<(std::ostream& os, const RecordingCoder::Call& c) {
    return os << "(" << c.cumulative << "," << c.frequency << "," << c.total << ")";
}
