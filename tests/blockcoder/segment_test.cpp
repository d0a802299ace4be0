// Segment frame: records cut at the file ends, the end marker, and the
// decoder's length checks on damaged header bits.
#include "models/Segment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "coding/BitBuffer.h"

namespace {

// Sizes the output buffers and the work area, far above the 600 bytes coded here, so the capacity
// never decides where a record is cut.
constexpr uint32_t Capacity = 1 << 20;

// One header record as both tests see it: a length of Segment::LengthBits bits, then a single bit
// telling whether type fields follow.
struct Record {
    uint32_t length;
    uint32_t transformed;
};

// Reads the records of a block of the improved method whose transformed
// segments are all of the stored type without prefix or history matches.
std::vector<Record> readRecords(BitArray& bits) {
    std::vector<Record> records;
    // Two ways out: the end marker, or a failed read. The check after the loop tells them apart,
    // so a missing marker fails the test.
    while (!bits.failed()) {
        uint32_t length = bits.getBits(Segment::LengthBits);
        if (length == Segment::EndMarker) break;
        records.push_back({length, bits.getBits(1)});
        // These five bits must be consumed even though only their values are checked, or the next
        // length would be read from the wrong bit.
        if (records.back().transformed) {
            EXPECT_EQ(bits.getBits(3), uint32_t{Segment::Stored});
            EXPECT_EQ(bits.getBits(1), 0u);  // no prefix reference
            EXPECT_EQ(bits.getBits(1), 0u);  // no history match
        }
    }
    EXPECT_FALSE(bits.failed());
    // The end marker has to be the last thing in the header; leftover bits would mean the encoder
    // wrote more than the records.
    EXPECT_EQ(bits.readPosition(), bits.bitCount());
    return records;
}

TEST(SegmentFrame, PiecesFollowTheFileEnds) {
    struct Case {
        const char* what;
        uint32_t srcLen;
        // Ascending end offsets counted from the block start; a piece is the difference between
        // neighbours, cut at srcLen. With 600 bytes, {100, 601} gives 100 and then 600 - 100 =
        // 500, and {250} leaves a last piece of 350.
        std::vector<uint32_t> fileEnds;
        std::vector<uint32_t> pieces;
    };
    const Case cases[] = {
        {"one file", 600, {600}, {600}},
        {"file continues in the next block", 600, {100, 601}, {100, 500}},
        {"empty files take a record each", 600, {0, 0, 300, 300, 600}, {0, 0, 300, 0, 300}},
        {"entries after the one that ends the block are unused", 600, {200, 600, 600, 700}, {200, 400}},
        {"no list: the whole block", 600, {}, {600}},
        {"list short of the block end", 600, {250}, {250, 350}},
    };
    std::vector<uint8_t> src(600);
    // The uint8_t counter wraps after 255, so the 600 bytes run through 0 to 255 more than twice.
    std::iota(src.begin(), src.end(), uint8_t{0});
    std::vector<uint8_t> work(4 * (Capacity + 64));
    for (const Case& c : cases) {
        BitArray bits;
        Segment::Encoder encoder(1, Capacity, bits, work.data());
        BitBuffer side(work.data(), 0, true);
        encoder.setSideStream(&side);
        std::vector<uint8_t> dst(Capacity);
        uint32_t written = encoder.encodeBlock(src.data(), c.srcLen, dst.data(), c.fileEnds, Capacity);
        EXPECT_EQ(written, c.srcLen) << c.what;
        // Stored and raw pieces alike leave their bytes as they are, so the output equals the
        // input.
        EXPECT_TRUE(std::equal(src.begin(), src.begin() + c.srcLen, dst.begin())) << c.what;
        BitArray replay;
        // readRecords uses up the read position of bits, so the decoder gets its own copy. The bit
        // count is rounded up to whole bytes: 41 bits copy 6.
        std::memcpy(replay.setBitCount(bits.bitCount()), bits.data(), (bits.bitCount() + 7) / 8);
        std::vector<Record> records = readRecords(bits);
        // Must stop the test on a mismatch, since the loop below indexes pieces by record number.
        ASSERT_EQ(records.size(), c.pieces.size()) << c.what;
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].length, c.pieces[i]) << c.what;
            // Non-empty pieces under 512 bytes are stored; the rest is raw
            // (no filter takes 600 bytes of counting data).
            const uint32_t stored = c.pieces[i] != 0 && c.pieces[i] < 512;
            EXPECT_EQ(records[i].transformed, stored) << c.what;
        }

        Segment::Decoder replayDecoder(1, Capacity, replay, work.data());
        replayDecoder.setSideStream(&side);
        std::vector<uint8_t> out(Capacity);
        // The decoder isn't given the file ends; it has to recover the block from the records
        // alone.
        EXPECT_EQ(replayDecoder.decodeBlock(dst.data(), written, out.data()), c.srcLen) << c.what;
        EXPECT_TRUE(std::equal(src.begin(), src.begin() + c.srcLen, out.begin())) << c.what;
    }
}

TEST(SegmentFrame, DecoderRejectsInconsistentRecords) {
    struct Case {
        const char* what;
        std::vector<Record> records;
        // When false, the header bits stop right after the last record.
        bool endMarker;
        uint32_t expected;
    };
    // Input bytes handed to the decoder in each case. Record lengths must add up to exactly this:
    // 15 + 6 = 21 runs past it, 10 leaves ten bytes over.
    const uint32_t n = 20;
    const Case cases[] = {
        {"sound", {{20, 0}}, true, 20},
        {"empty record first", {{0, 0}, {20, 0}}, true, 20},
        {"marker value before any byte is a length", {{0, 0}, {Segment::EndMarker, 0}}, true, 0},
        {"length past the input", {{21, 0}}, true, 0},
        {"second length past the input", {{15, 0}, {6, 0}}, true, 0},
        {"no end marker", {{20, 0}}, false, 0},
        {"input left over at the end marker", {{10, 0}}, true, 0},
        {"type record missing", {{20, 1}}, false, 0},
        {"no records", {}, false, 0},
    };
    std::vector<uint8_t> src(n, 0x33);
    std::vector<uint8_t> work(4 * (Capacity + 64));
    std::vector<uint8_t> out(Capacity);
    BitBuffer side;
    for (const Case& c : cases) {
        BitArray bits;
        for (const Record& r : c.records) {
            bits.putBits(r.length, Segment::LengthBits);
            // Only the flag is written, never the type bits behind it, so {20, 1} without an end
            // marker ends just where the decoder looks for a type.
            bits.putBits(r.transformed, 1);
        }
        if (c.endMarker) bits.putBits(Segment::EndMarker, Segment::LengthBits);
        Segment::Decoder decoder(2, Capacity, bits, work.data());
        decoder.setSideStream(&side);
        // A rejected header shows as a decoded size of 0, which no sound case here expects.
        EXPECT_EQ(decoder.decodeBlock(src.data(), n, out.data()), c.expected) << c.what;
    }
}

}  // namespace
