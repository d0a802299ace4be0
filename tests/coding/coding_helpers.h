#pragma once
// Helpers for coder tests: run an encoding pass into memory and a decoding
// pass over the produced bytes, checking the decoder consumes them exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "coding/RangeCoder.h"
#include "common/recording_coder.h"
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
