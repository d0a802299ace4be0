/*
 * Checks two bit containers: BitBuffer, which packs bit fields into a caller's array from either
 * end, and BitArray, which grows its own storage. Hand-worked byte values pin down the bit order,
 * and random fields of mixed widths go out and back through both. BitBuffer writers are flushed
 * before the array is examined, and a second object over the same block does the reading. A
 * BitArray is read through the same object that was filled.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "coding/BitBuffer.h"

namespace {

TEST(BitBuffer, ThreeBitsFlushForwardAndBackward) {
    uint8_t block[4] = {0x11, 0x22, 0x33, 0x44};
    BitBuffer forward(block, 4, false);
    forward.putBits(5, 3);
    // A partly filled byte counts as a whole one even before the flush: (3 + 7) / 8 = 1.
    EXPECT_EQ(forward.pendingLength(), 1u);
    forward.flush();
    // The field starts at the top of the byte and the rest is padded with zeros: 101 becomes 1010
    // 0000.
    EXPECT_EQ(block[0], 0xA0);
    EXPECT_EQ(forward.length(), 1u);
    EXPECT_EQ(forward.data(), block);

    uint8_t back[4] = {0x11, 0x22, 0x33, 0x44};
    BitBuffer backward(back, 4, true);
    backward.putBits(5, 3);
    backward.flush();
    // Direction changes which byte is filled, not the bit order within it, so the value is again
    // 0xA0, now in the last byte.
    EXPECT_EQ(back[3], 0xA0);
    EXPECT_EQ(back[2], 0x33);
    EXPECT_EQ(backward.length(), 1u);
    EXPECT_EQ(backward.data(), back + 3);
}

// The backward writer starts at the last byte, so 1, 2, 3 lie in memory as 3, 2, 1. A backward
// reader starts at that same end and gets them back in writing order.
TEST(BitBuffer, BackwardWriterAndReaderOrder) {
    uint8_t block[3] = {};
    BitBuffer writer(block, 3, true);
    for (uint32_t b : {1u, 2u, 3u}) writer.putByte(b);
    writer.flush();
    // Handed on from data() upward: reverse of writing order.
    ASSERT_EQ(writer.data(), block);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 3), (std::vector<uint8_t>{3, 2, 1}));
    BitBuffer reader(block, 3, true);
    EXPECT_EQ(reader.getByte(), 1u);
    EXPECT_EQ(reader.getByte(), 2u);
    EXPECT_EQ(reader.getByte(), 3u);
}

TEST(BitBuffer, ReadingPastTheEndGivesZerosAndStays) {
    uint8_t block[2] = {0xFF, 0xFF};
    for (bool backward : {false, true}) {
        BitBuffer r(block, 2, backward);
        EXPECT_EQ(r.getBits(12), 0xFFFu);
        // Twelve bits already need both bytes, so later reads must leave cur where it is.
        uint8_t* at = r.cur;
        EXPECT_EQ(r.getBits(8), 0xF0u);  // 4 real bits, then zeros
        EXPECT_EQ(r.getBits(32), 0u);
        EXPECT_EQ(r.cur, at);
        EXPECT_EQ(r.length(), 2u);
    }
}

TEST(BitBuffer, WritingPastTheEndDropsBytes) {
    // The buffer is told of three bytes only; the fourth is a guard that must survive the 48 bits
    // offered below.
    uint8_t block[4] = {0, 0, 0, 0x5A};
    BitBuffer w(block, 3, false);
    w.putBits(0xFFFFFFFF, 32);
    w.putBits(0xFFFF, 16);
    w.flush();
    EXPECT_EQ(w.length(), 3u);
    EXPECT_EQ(block[3], 0x5A);
}

struct Field {
    uint32_t value, width;
};

std::vector<Field> randomFields(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    std::vector<Field> fields;
    for (size_t i = 0; i < n; ++i) {
        uint32_t width = rng() % 33;
        // Width 32 is handled apart because shifting a 32-bit value by 32 is undefined. Width 0
        // gives mask 0, hence value 0.
        uint32_t value = width == 32 ? rng() : rng() & ((1u << width) - 1);
        fields.push_back({value, width});
    }
    return fields;
}

TEST(BitBuffer, RandomWidthsRoundTripBothDirections) {
    auto fields = randomFields(21, 20000);
    size_t bitsTotal = 0;
    for (auto& f : fields) bitsTotal += f.width;
    for (bool backward : {false, true}) {
        std::vector<uint8_t> block(bitsTotal / 8 + 8, 0xCC);
        BitBuffer w(block.data(), block.size(), backward);
        for (auto& f : fields) w.putBits(f.value, f.width);
        EXPECT_EQ(w.pendingLength(), (bitsTotal + 7) / 8);
        w.flush();
        ASSERT_EQ(w.length(), (bitsTotal + 7) / 8);
        // The reader gets the full block size, not the written length, because a backward reader
        // must start at the same end as the writer.
        BitBuffer r(block.data(), block.size(), backward);
        for (auto& f : fields) ASSERT_EQ(r.getBits(f.width), f.value);
    }
}

TEST(BitBuffer, LimitSkipAndPositions) {
    uint8_t block[16] = {};
    BitBuffer f(block, 16, false);
    f.skip(2);
    f.limit(3);
    // The limit counts from the current position, not the block's start: 2 skipped + 3 = 5.
    EXPECT_EQ(f.end, block + 5);
    f.putBits(0x3FF, 10);
    EXPECT_EQ(f.reserveStart(4), f.cur);
    EXPECT_EQ(f.positionBack(1), f.cur);             // b = min(3, 1) = 1
    EXPECT_EQ(f.positionBack(5), f.cur + 5 - 3);     // b = (10 + 15) / 8 = 3
    f.clearBits();
    // Only the two skipped bytes still count; the 10 held bits are gone.
    EXPECT_EQ(f.pendingLength(), 2u);

    BitBuffer b(block, 16, true);
    b.putBits(1, 9);
    EXPECT_EQ(b.positionBack(6), b.cur + 3 - 6);     // b = (9 + 15) / 8 = 3
    EXPECT_EQ(b.reserveStart(4), b.cur - 4 - 2 + 1);
    b.limit(2);
    EXPECT_EQ(b.end, b.cur - 2);
}

TEST(BitArray, ValuesStoredLeastSignificantBitFirst) {
    BitArray a;
    a.putBits(6, 3);
    // 6 is 110 in binary; stored lowest bit first it reads 011, giving 0110 0000.
    EXPECT_EQ(a.data()[0], 0x60);
    EXPECT_EQ(a.bitCount(), 3u);
    EXPECT_EQ(a.getBits(3), 6u);
    EXPECT_FALSE(a.failed());
}

TEST(BitArray, ReadingPastWrittenBitsFailsStickily) {
    BitArray a;
    a.putBits(0xF, 4);
    EXPECT_EQ(a.getBits(6), 0xFu);  // bits 4 and 5 are missing and read as 0
    EXPECT_TRUE(a.failed());
    a.putBits(0xFF, 8);
    // Twelve one bits are stored by now, yet zero comes back: writing more does not undo the
    // failure.
    EXPECT_EQ(a.getBits(4), 0u);
    EXPECT_TRUE(a.failed());
}

TEST(BitArray, GrowsInSteps_KeepsBits_ClearReuses) {
    BitArray a;
    EXPECT_EQ(a.capacityBytes(), 1024u);
    auto fields = randomFields(4, 2000);  // about 4 KB of bits
    for (auto& f : fields) a.putBits(f.value, f.width);
    EXPECT_EQ(a.capacityBytes() % 1024, 0u);
    EXPECT_GT(a.capacityBytes(), 1024u);
    for (auto& f : fields) ASSERT_EQ(a.getBits(f.width), f.value);
    EXPECT_FALSE(a.failed());

    a.clear();
    a.putBits(0, 8);  // overwrites the old ones
    EXPECT_EQ(a.data()[0], 0);
    EXPECT_EQ(a.getBits(8), 0u);
}

TEST(BitArray, SetBitCountForDecoder) {
    BitArray a;
    uint8_t* p = a.setBitCount(3000 * 8 + 3);
    EXPECT_GE(a.capacityBytes(), 3001u);
    EXPECT_EQ(a.capacityBytes() % 1024, 0u);
    p[0] = 0x60;
    p[3000] = 0xE0;
    EXPECT_EQ(a.getBits(3), 6u);
    for (int i = 0; i < 2999; ++i) a.getBits(8);
    // 3 + 2999 * 8 + 5 = 24000 bits bring the read to p[3000], whose top three bits are the last
    // ones declared; one bit more must fail.
    a.getBits(5);
    EXPECT_EQ(a.getBits(3), 7u);
    EXPECT_FALSE(a.failed());
    a.getBits(1);
    EXPECT_TRUE(a.failed());
}

}  // namespace
