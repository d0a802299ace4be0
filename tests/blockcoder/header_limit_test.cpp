// Blocks whose segment headers do not fit a block record: the block coder
// refuses them without writing anything and without changing what later
// blocks are coded against, so the creator can code a shorter block.
#include "blockcoder/BlockCoder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "audio/pcm_data.h"
#include "blockcoder/block_helpers.h"

namespace {

using pcmtest::Bytes;

struct Block {
    Bytes data;
    std::vector<uint32_t> fileEnds;
};

// Sound first (entered into the long-range window at once), then many
// files of three bytes each.
Block soundThenTinyFiles(uint32_t tinyFiles) {
    Block b;
    b.data = pcmtest::makeWav(1, pcmtest::slowTones(1, 60000, 0.5, 440, 3));
    b.fileEnds.push_back(static_cast<uint32_t>(b.data.size()));
    for (uint32_t i = 0; i < tinyFiles; ++i) {
        for (int k = 0; k < 3; ++k) b.data.push_back(static_cast<uint8_t>('a' + (i * 7 + k) % 26));
        b.fileEnds.push_back(static_cast<uint32_t>(b.data.size()));
    }
    b.fileEnds.push_back(static_cast<uint32_t>(b.data.size()));
    return b;
}

// Text, then sound that goes on in the next block (its type is carried).
Block textThenContinuingSound() {
    Block b;
    b.data = kyttest::corpusFile("alice29.txt");
    b.data.resize(60000);
    const Bytes sound = pcmtest::makeWav(1, pcmtest::slowTones(1, 40000, 0.4, 300, 5));
    b.data.insert(b.data.end(), sound.begin(), sound.end());
    b.fileEnds = {60000, static_cast<uint32_t>(b.data.size()) + 1};
    return b;
}

Block textAgain() {
    Block b;
    b.data = kyttest::corpusFile("alice29.txt");
    b.data.resize(80000);
    b.fileEnds = {static_cast<uint32_t>(b.data.size())};
    return b;
}

int encode(BlockCoder& coder, const Block& b) {
    std::copy(b.data.begin(), b.data.end(), coder.blockBuffer());
    return coder.encodeBlock(static_cast<uint32_t>(b.data.size()), b.fileEnds);
}

TEST(HeaderLimit, ARefusedBlockWritesNothingAndChangesNothingLater) {
    const Block first = textThenContinuingSound();
    const Block refused = soundThenTinyFiles(40000);
    const Block later = textAgain();
    for (int method = 0; method < 3; ++method) {
        SCOPED_TRACE(method);
        VectorPipe withRefusal, without;
        BlockCoder a(BlockCoder::MinCapacity, method, &withRefusal, nullptr);
        BlockCoder b(BlockCoder::MinCapacity, method, &without, nullptr);
        ASSERT_EQ(a.start(), 0);
        ASSERT_EQ(b.start(), 0);
        ASSERT_EQ(encode(a, first), 0);
        ASSERT_EQ(encode(b, first), 0);
        const size_t before = withRefusal.bytes.size();
        ASSERT_EQ(encode(a, refused), 2);
        EXPECT_TRUE(a.headerOverflow());
        EXPECT_EQ(withRefusal.bytes.size(), before);
        // Each tiny file costs some 30 header bits of the 0xFFFFF.
        EXPECT_GT(a.piecesWithinLimit(), 25000u);
        EXPECT_LT(a.piecesWithinLimit(), 40000u);
        ASSERT_EQ(encode(a, later), 0);
        ASSERT_EQ(encode(b, later), 0);
        a.finish();
        b.finish();
        EXPECT_TRUE(withRefusal.bytes == without.bytes);
    }
}

TEST(HeaderLimit, TheFittingPiecesCodeAsABlock) {
    const Block refused = soundThenTinyFiles(40000);
    VectorPipe sink;
    BlockCoder coder(BlockCoder::MinCapacity, 1, &sink, nullptr);
    ASSERT_EQ(coder.start(), 0);
    ASSERT_EQ(encode(coder, refused), 2);
    const uint32_t fitting = coder.piecesWithinLimit();
    Block shorter;
    shorter.fileEnds.assign(refused.fileEnds.begin(), refused.fileEnds.begin() + fitting);
    shorter.data.assign(refused.data.begin(), refused.data.begin() + shorter.fileEnds.back());
    EXPECT_EQ(encode(coder, shorter), 0);
    EXPECT_FALSE(coder.headerOverflow());
}

// Blocks in flight: the blocks submitted after a refused one are dropped
// with their bytes kept, and after resuming the stream is the one a single
// worker writes for the same blocks.
TEST(HeaderLimit, BlocksInFlightAfterARefusalAreDroppedUntilResumed) {
    const Block first = textThenContinuingSound();
    const Block refused = soundThenTinyFiles(40000);
    const Block later = textAgain();
    VectorPipe threaded, single;
    BlockCoder a(BlockCoder::MinCapacity, 1, &threaded, nullptr, 4);
    BlockCoder b(BlockCoder::MinCapacity, 1, &single, nullptr, 1);
    ASSERT_EQ(a.start(), 0);
    ASSERT_EQ(b.start(), 0);
    ASSERT_GE(a.slotCount(), 3u);
    const Block* order[] = {&first, &refused, &later};
    for (uint32_t k = 0; k < 3; ++k) {
        std::copy(order[k]->data.begin(), order[k]->data.end(), a.slotBuffer(k));
        a.submitBlock(k, static_cast<uint32_t>(order[k]->data.size()), order[k]->fileEnds);
    }
    EXPECT_EQ(a.writeBlock(0), 0);
    EXPECT_EQ(a.writeBlock(1), 2);
    EXPECT_TRUE(a.headerOverflow(1));
    const size_t written = threaded.bytes.size();
    EXPECT_EQ(a.writeBlock(2), BlockCoder::Dropped);
    EXPECT_EQ(threaded.bytes.size(), written);
    EXPECT_TRUE(std::equal(later.data.begin(), later.data.end(), a.slotBuffer(2)));
    a.resumeAfterRefusal();
    a.submitBlock(2, static_cast<uint32_t>(later.data.size()), later.fileEnds);
    EXPECT_EQ(a.writeBlock(2), 0);
    a.finish();
    ASSERT_EQ(encode(b, first), 0);
    ASSERT_EQ(encode(b, later), 0);
    b.finish();
    EXPECT_TRUE(threaded.bytes == single.bytes);
}

}  // namespace
