#pragma once
// The distance coder's payload as the block compressor lays it out: the
// range-coded bytes from the front of one buffer, the raw bits backward from
// its end, stored as the range bytes followed by the bit bytes. Entropy is
// the coder the distance coder is handed (RangeCoder, or a test's own).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "blockcoder/DistanceCoder.h"
#include "coding/BitBuffer.h"
#include "coding/RangeCoder.h"
#include "stream/MemIO.h"

namespace kyttest {

template <class Entropy = RangeCoder>
std::vector<uint8_t> encodePayload(DistanceCoder& coder, const std::vector<uint8_t>& data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    const size_t room = 2 * data.size() + 4096;
    std::vector<uint8_t> buffer(room);
    std::vector<int32_t> work(n + 1);
    MemIO memory(1);
    memory.attach(buffer.data(), room);
    Entropy entropy;
    entropy.startEncoding(memory);
    BitBuffer bits(buffer.data(), room, true);
    EXPECT_EQ(coder.encode(data.data(), n, work.data(), &entropy, &bits), 0);
    bits.flush();
    entropy.flush();
    EXPECT_EQ(memory.status(), 0u);
    const size_t rangeBytes = static_cast<size_t>(memory.tell(0));
    EXPECT_LE(rangeBytes + bits.length(), room);
    std::vector<uint8_t> payload(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(rangeBytes));
    payload.insert(payload.end(), bits.data(), bits.data() + bits.length());
    return payload;
}

// Decodes into a buffer of exactly n bytes; returns what the decoder returns.
template <class Entropy = RangeCoder>
uint32_t decodePayload(DistanceCoder& coder, const std::vector<uint8_t>& payload, uint32_t n,
                       std::vector<uint8_t>& out) {
    std::vector<uint8_t> copy = payload;  // the bit reader needs writable memory
    out.assign(n, 0xEE);
    MemIO memory(0);
    memory.attach(copy.data(), copy.size());
    Entropy entropy;
    entropy.startDecoding(memory);
    BitBuffer bits(copy.data(), copy.size(), true);
    return coder.decode(out.data(), n, &entropy, &bits);
}

}  // namespace kyttest
