/*
 * Checks the adapter that lets byte-oriented code, such as a range coder, share one bit buffer
 * with raw bit fields. The tests mix putBits() and putByte() on the same BitBuffer, flush it, then
 * read the block back in the same order and with the same alignment. Both sides work on one shared
 * register, so pending bits and written bytes are checked together.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "coding/BitBuffer.h"
#include "coding/Model.h"
#include "coding/RangeCoder.h"
#include "stream/BitStreamWrap.h"

namespace {

TEST(BitStreamWrap, PutByteWritesThreeOldestBytesWhenFull) {
    // Each putByte() adds 8 bits, and 24 leave once that many were already pending: 27 + 8 - 24 =
    // 11 remain, while 23 + 8 = 31 stays unwritten.
    struct {
        uint32_t pending, written, left;
    } cases[] = {{24, 3, 8}, {27, 3, 11}, {23, 0, 31}, {0, 0, 8}};
    for (auto c : cases) {
        std::vector<uint8_t> block(8, 0);
        BitBuffer bits(block.data(), block.size(), false);
        bits.putBits(0xFFFFFFFF, c.pending);
        BitStreamWrap wrap(1, bits);
        wrap.putByte(0x5A);
        EXPECT_EQ(bits.length(), c.written) << c.pending;
        EXPECT_EQ(bits.count, c.left) << c.pending;
        EXPECT_EQ(wrap.position(0), c.written);
    }
}

TEST(BitStreamWrap, BytesAndBitsInterleaveInOrder) {
    std::vector<uint8_t> block(16, 0);
    BitBuffer bits(block.data(), block.size(), false);
    bits.putBits(0x5, 3);
    BitStreamWrap wrap(1, bits);
    const uint8_t payload[] = {0xAB, 0xCD, 0xEF, 0x12};
    EXPECT_EQ(wrap.write(payload, 4), 4u);
    bits.putBits(0x1, 1);
    bits.flush();
    // 3 + 4 * 8 + 1 = 36 bits, which the flush rounds up to 5 bytes.
    ASSERT_EQ(bits.length(), 5u);

    BitBuffer reader(block.data(), 5, false);
    EXPECT_EQ(reader.getBits(3), 0x5u);
    BitStreamWrap in(0, reader);
    uint8_t back[4];
    EXPECT_EQ(in.read(back, 4), 4u);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(payload, payload + 4));
    EXPECT_EQ(reader.getBits(1), 1u);
}

TEST(BitStreamWrap, StatusTurnsOneExactlyAtTheEnd) {
    std::vector<uint8_t> block(5, 0);
    BitBuffer bits(block.data(), 4, false);
    BitStreamWrap wrap(1, bits);
    int bytesPut = 0;
    // The 4th call finds 24 bits pending and sends out 3 bytes; the 7th finds 24 again. The bound
    // of 100 ends the loop should the status stay 0.
    while (wrap.status() == 0 && bytesPut < 100) {
        wrap.putByte(0xFF);
        ++bytesPut;
    }
    EXPECT_EQ(bits.length(), 4u);
    EXPECT_EQ(bytesPut, 7);  // the 7th write pushes out the 4th byte
    EXPECT_EQ(block[4], 0);

    BitBuffer reader(block.data(), 2, false);
    BitStreamWrap in(0, reader);
    in.getByte();
    EXPECT_EQ(in.status(), 0u);
    in.getByte();
    EXPECT_EQ(in.status(), 1u);
    in.getByte();  // exhausted: no meaning, but the BitBuffer stays usable
    EXPECT_EQ(reader.count, 0u);
    EXPECT_EQ(reader.getBits(8), 0u);
}

// The content models run a range coder into a backward side stream through
// the wrapper, with raw bits around it.
TEST(BitStreamWrap, RangeCoderThroughBackwardBitBuffer) {
    std::mt19937 rng(8);
    std::vector<uint32_t> symbols(20000);
    for (auto& s : symbols) s = rng() % 3 == 0 ? rng() % 19 : 18;
    std::vector<uint8_t> block(40000, 0);
    BitBuffer side(block.data(), block.size(), true);
    side.putBits(0x2A, 7);
    size_t coded;
    {
        side.flush();  // byte-align before the coder starts
        BitStreamWrap wrap(1, side);
        RangeCoder coder;
        coder.startEncoding(wrap);
        AdaptiveModel model(&coder, 19);
        model.setLimits(7, 768, 8192);
        for (uint32_t s : symbols) model.encode(s);
        coder.flush();
        side.flush();
        // Taken after both flushes, because position(0) counts bytes already written and not bits
        // still pending.
        coded = wrap.position(0);
        EXPECT_EQ(wrap.status(), 0u);
    }
    side.putBits(0x3, 2);
    side.flush();

    BitBuffer reader(block.data(), block.size(), true);
    EXPECT_EQ(reader.getBits(7), 0x2Au);
    // Mirrors the encoder's first flush: the bit left beside the 7 marker bits is padding, and the
    // coder's bytes start after it.
    reader.clearBits();
    BitStreamWrap in(0, reader);
    RangeCoder coder;
    coder.startDecoding(in);
    AdaptiveModel model(&coder, 19);
    model.setLimits(7, 768, 8192);
    for (uint32_t s : symbols) ASSERT_EQ(model.decode(), s);
    EXPECT_EQ(in.position(0), coded);
    EXPECT_EQ(coder.errorFlag, 0);
    EXPECT_EQ(reader.getBits(2), 0x3u);
}

}  // namespace
