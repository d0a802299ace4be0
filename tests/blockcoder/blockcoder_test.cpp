// Block compressor: round trips over real and adversarial data for every
// method, with and without a block digest; the pinned bytes of the block
// stream; damaged streams.
#include "blockcoder/BlockCoder.h"
#include "blockcoder/BlockSort.h"
#include "platform/WorkerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <numeric>
#include <tuple>

#include "blockcoder/block_helpers.h"
#include "coding/Model.h"
#include "coding/RangeCoder.h"
#include "crypto/Checksum.h"
#include "stream/MemIO.h"


namespace {

constexpr uint32_t SmallCapacity = BlockCoder::MinCapacity;
constexpr uint32_t DefaultCapacity = 4 * 524288 + 1048575;   // block-size code 4
constexpr uint32_t LargestCapacity = 62 * 524288 + 1048575;  // block-size code 62

uint32_t capacityFor(size_t n) {
    uint32_t code = 0;
    while (code * 524288u + 1048575u < n) ++code;
    return code * 524288u + 1048575u;
}

struct Block {
    std::vector<uint8_t> data;
    std::vector<uint32_t> fileEnds;  // empty: the block is one file
};

Block oneFile(std::vector<uint8_t> data) {
    Block b{std::move(data), {}};
    b.fileEnds = {static_cast<uint32_t>(b.data.size())};
    return b;
}

// With more than one worker the blocks go through the coder's slots, as
// many in flight as it has.
std::vector<uint8_t> encodeStream(uint32_t capacity, int method, int32_t checksumKind,
                                  const std::vector<Block>& blocks, uint32_t workers = 1) {
    VectorPipe sink;
    std::unique_ptr<Checksum> digest(createChecksum(checksumKind));
    BlockCoder encoder(capacity, method, &sink, digest.get(), workers);
    EXPECT_TRUE(encoder.isEncoder());
    EXPECT_EQ(encoder.start(), 0);
    if (workers == 1) {
        for (const Block& b : blocks) {
            std::copy(b.data.begin(), b.data.end(), encoder.blockBuffer());
            EXPECT_EQ(encoder.encodeBlock(static_cast<uint32_t>(b.data.size()), b.fileEnds), 0);
        }
    } else {
        const uint32_t slots = encoder.slotCount();
        for (size_t next = 0, written = 0; written < blocks.size();) {
            if (next < blocks.size() && next - written < slots) {
                const Block& b = blocks[next];
                const uint32_t slot = static_cast<uint32_t>(next++ % slots);
                std::copy(b.data.begin(), b.data.end(), encoder.slotBuffer(slot));
                encoder.submitBlock(slot, static_cast<uint32_t>(b.data.size()), b.fileEnds);
            } else {
                EXPECT_EQ(encoder.writeBlock(static_cast<uint32_t>(written++ % slots)), 0);
            }
        }
    }
    encoder.finish();
    EXPECT_EQ(sink.status(), 0u);
    return std::move(sink.bytes);
}

struct Decoded {
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<int32_t> results;  // every decodeBlock result, the last one <= 0
    int32_t verify = 1;            // verifyEnd after the end record
    bool consumedAll = false;
};

// With more than one worker, records are read ahead into the slots and the
// results taken in stream order; lagging, each is taken only once every
// block read so far is decoded.
Decoded decodeStream(uint32_t capacity, int method, int32_t checksumKind, const std::vector<uint8_t>& bytes,
                     bool skipOnly = false, uint32_t workers = 1, bool lagging = false) {
    Decoded out;
    MemIO input(0);
    input.attach(bytes.data(), bytes.size());
    std::unique_ptr<Checksum> digest(createChecksum(checksumKind));
    BlockCoder decoder(capacity, method, &input, digest.get(), workers);
    EXPECT_FALSE(decoder.isEncoder());
    EXPECT_EQ(decoder.start(), 0);
    if (workers == 1) {
        // Each block has at least one byte, so a stream cannot hold more
        // blocks than bytes: a decoder that keeps returning blocks is a fault.
        for (size_t guard = 0; guard <= bytes.size(); ++guard) {
            int32_t r = decoder.decodeBlock(skipOnly);
            out.results.push_back(r);
            if (r <= 0) break;
            if (!skipOnly) out.blocks.emplace_back(decoder.output(), decoder.output() + r);
        }
    } else {
        // As the archive reader does: records are read while the coder has
        // room for them (or nothing is in flight), also while waiting for
        // the oldest block, and each block is given up once copied.
        const uint32_t slots = decoder.slotCount();
        std::vector<int32_t> read(slots);
        size_t next = 0;
        bool ended = false;
        auto readAhead = [&](size_t taken) {
            while (!ended && next - taken < slots && (next == taken || decoder.roomToReadAhead())) {
                const uint32_t slot = static_cast<uint32_t>(next++ % slots);
                read[slot] = decoder.readBlock(slot);
                if (read[slot] > 0) decoder.submitDecode(slot);
                ended = read[slot] <= 0;
            }
        };
        for (size_t taken = 0; taken <= bytes.size(); ++taken) {
            readAhead(taken);
            for (size_t k = taken; lagging && k < next; ++k)
                if (read[k % slots] > 0) decoder.decodedBlock(static_cast<uint32_t>(k % slots));
            const uint32_t slot = static_cast<uint32_t>(taken % slots);
            if (read[slot] > 0)
                while (!decoder.waitDecoded(slot, !ended && next - taken < slots)) readAhead(taken);
            const int32_t r = read[slot] > 0 ? decoder.decodedBlock(slot) : read[slot];
            out.results.push_back(r);
            if (r <= 0) break;
            out.blocks.emplace_back(decoder.slotOutput(slot), decoder.slotOutput(slot) + r);
            decoder.releaseBlock(slot);
        }
    }
    if (out.results.back() == 0) {
        out.verify = decoder.verifyEnd();
        out.consumedAll = input.remaining() == 0 && input.status() == 0;
    }
    return out;
}

void expectRoundTrip(uint32_t capacity, int method, int32_t checksumKind, const std::vector<Block>& blocks) {
    std::vector<uint8_t> bytes = encodeStream(capacity, method, checksumKind, blocks);
    Decoded d = decodeStream(capacity, method, checksumKind, bytes);
    ASSERT_EQ(d.results.back(), 0) << "blocks decoded: " << d.blocks.size();
    ASSERT_EQ(d.blocks.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) ASSERT_TRUE(d.blocks[i] == blocks[i].data) << "block " << i;
    EXPECT_EQ(d.verify, 0);
    EXPECT_TRUE(d.consumedAll);
}

std::vector<uint8_t> concatenatedCorpus(std::vector<uint32_t>* fileEnds = nullptr) {
    std::vector<uint8_t> all;
    for (const char* name : kyttest::CorpusNames) {
        std::vector<uint8_t> f = kyttest::corpusFile(name);
        EXPECT_FALSE(f.empty()) << name;
        all.insert(all.end(), f.begin(), f.end());
        if (fileEnds) fileEnds->push_back(static_cast<uint32_t>(all.size()));
    }
    return all;
}

// Blocks at every size threshold of the stages (raw-store limit 2047, LZP
// minimum 3072, single-byte bucket sort up to 32767), once of text and once
// of random bytes.
std::vector<Block> thresholdBlocks() {
    static const std::vector<uint8_t> text = concatenatedCorpus();
    std::vector<Block> blocks;
    for (uint32_t n : {1u, 2u, 63u, 64u, 2047u, 2048u, 3071u, 3072u, 32767u, 32768u}) {
        blocks.push_back(oneFile(std::vector<uint8_t>(text.begin(), text.begin() + n)));
        blocks.push_back(oneFile(blocktest::randomBytes(n, n)));
    }
    return blocks;
}

std::vector<Block> degenerateBlocks() {
    std::vector<Block> blocks;
    blocks.push_back(oneFile(blocktest::randomBytes(200000, 1)));
    blocks.push_back(oneFile(std::vector<uint8_t>(200000, 0x5A)));
    for (uint32_t period = 2; period <= 17; ++period)
        blocks.push_back(oneFile(blocktest::periodic(30000 + period, period, period)));
    return blocks;
}

std::vector<uint8_t> randomSymbols(size_t n, uint32_t alphabet, uint32_t seed) {
    std::vector<uint8_t> v = blocktest::randomBytes(n, seed);
    for (auto& b : v) b = static_cast<uint8_t>(b % alphabet);
    return v;
}

class BlockRoundTrip : public ::testing::TestWithParam<std::tuple<int, int32_t>> {
protected:
    int method() const { return std::get<0>(GetParam()); }
    int32_t kind() const { return std::get<1>(GetParam()); }
};

TEST_P(BlockRoundTrip, CorpusFilesOneBlockEach) {
    std::vector<Block> blocks;
    for (const char* name : kyttest::CorpusNames) blocks.push_back(oneFile(kyttest::corpusFile(name)));
    expectRoundTrip(SmallCapacity, method(), kind(), blocks);
}

TEST_P(BlockRoundTrip, CorpusConcatenatedInOneBlock) {
    Block b;
    b.data = concatenatedCorpus(&b.fileEnds);
    expectRoundTrip(DefaultCapacity, method(), kind(), {b});
}

TEST_P(BlockRoundTrip, DegenerateData) { expectRoundTrip(SmallCapacity, method(), kind(), degenerateBlocks()); }

TEST_P(BlockRoundTrip, SizeThresholds) { expectRoundTrip(SmallCapacity, method(), kind(), thresholdBlocks()); }

// A 1 MiB random string repeated 8 times: only the long-match passes can
// find the repeats, and they must take the block down to about 1 MiB.
TEST_P(BlockRoundTrip, RepeatedRandomMebibyte) {
    std::vector<uint8_t> unit = blocktest::randomBytes(1 << 20, 77);
    Block b;
    for (int i = 0; i < 8; ++i) b.data.insert(b.data.end(), unit.begin(), unit.end());
    b.fileEnds = {static_cast<uint32_t>(b.data.size())};
    uint32_t capacity = capacityFor(b.data.size());
    std::vector<uint8_t> bytes = encodeStream(capacity, method(), kind(), {b});
    EXPECT_LT(bytes.size(), (1u << 20) + (1u << 17));
    Decoded d = decodeStream(capacity, method(), kind(), bytes);
    ASSERT_EQ(d.blocks.size(), 1u);
    EXPECT_TRUE(d.blocks[0] == b.data);
    EXPECT_EQ(d.verify, 0);
}

INSTANTIATE_TEST_SUITE_P(MethodsAndDigests, BlockRoundTrip,
                         ::testing::Combine(::testing::Values(0, 1, 2),
                                            ::testing::Values(ChecksumNone, ChecksumCRC32)));

TEST(BlockCoder, EveryDigestKindRoundTrips) {
    std::vector<Block> blocks = thresholdBlocks();
    blocks.resize(10);
    for (int32_t kind = ChecksumCRC16; kind <= ChecksumSHA256; ++kind) {
        SCOPED_TRACE(kind);
        expectRoundTrip(SmallCapacity, 1, kind, blocks);
    }
}

// File end lists as the archive engine builds them: empty files, a file
// that continues into the next block, a block that ends at a file end, and
// a list that stops short of the block end.
TEST(BlockCoder, FileEndListsRoundTrip) {
    std::vector<uint8_t> text = concatenatedCorpus();
    auto slice = [&](size_t from, size_t n) {
        return std::vector<uint8_t>(text.begin() + from, text.begin() + from + n);
    };
    std::vector<Block> blocks = {
        {slice(0, 5000), {0, 0, 1000, 1000, 4999, 5000}},
        {slice(5000, 7000), {0, 7001}},
        {slice(12000, 9000), {4000, 8000}},
        {slice(21000, 600), {}},
        {slice(22000, 3000), {1, 2, 3, 2999, 3000, 3000}},
    };
    for (int method = 0; method <= 2; ++method) expectRoundTrip(SmallCapacity, method, ChecksumCRC32, blocks);
}

// One block of the largest capacity, filled to the last byte with a mix of
// text, binary tables, random bytes and long repeats.
TEST(BlockCoder, FullLargestBlock) {
    std::vector<uint8_t> corpus = concatenatedCorpus();
    Block b;
    b.data.reserve(LargestCapacity);
    uint32_t seed = 1;
    while (b.data.size() < LargestCapacity) {
        std::vector<uint8_t> noise = blocktest::randomBytes(300000, seed++);
        b.data.insert(b.data.end(), corpus.begin(), corpus.end());
        b.data.insert(b.data.end(), noise.begin(), noise.end());
        // Vary the next copy so that the repeats are not exact.
        for (size_t i = 0; i < corpus.size(); i += 4099) corpus[i] ^= static_cast<uint8_t>(seed);
    }
    b.data.resize(LargestCapacity);
    b.fileEnds = {LargestCapacity};
    expectRoundTrip(LargestCapacity, 1, ChecksumCRC32, {b});
}

// ---------------------------------------------------------------- pinned bytes

TEST(BlockCoder, ReverseBitsUsesTheFormatsTable) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0},
        {1, 0x80000000u},
        {0xB, 0xD0000000u},          // a true reversal
        {0xD, 0xD0000000u},          // entry 13 holds 13
        {0x12345678u, 0x1E6A2C48u},  // no nibble 13: a true reversal
        {0xD0u, 0x0D000000u},
        {0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (auto [in, expected] : cases) EXPECT_EQ(reverseBits32(in), expected) << std::hex << in;
}

TEST(BlockCoder, EmptyStreamIsEndMarkerAndInitialCheckValue) {
    for (uint32_t capacity : {SmallCapacity, DefaultCapacity}) {
        std::vector<uint8_t> bytes = encodeStream(capacity, 1, ChecksumCRC16, {});
        uint32_t v = 0xFF80 + capacity;
        std::vector<uint8_t> expected = {0x00, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        EXPECT_EQ(bytes, expected);
        Decoded d = decodeStream(capacity, 1, ChecksumCRC16, bytes);
        EXPECT_EQ(d.results, std::vector<int32_t>{0});
        EXPECT_EQ(d.verify, 0);
        EXPECT_TRUE(d.consumedAll);
    }
}

// The block length code leads each record. Random two-bit symbols hold no
// long repeats, so n stays unchanged through the filters.
TEST(BlockCoder, BlockLengthCodes) {
    const std::pair<uint32_t, std::vector<uint8_t>> cases[] = {
        {1, {0x01}},
        {63, {0x3F}},
        {64, {0x40, 0x40}},
        {0x3FFF, {0x7F, 0xFF}},
        {0x4000, {0x80, 0x40, 0x00}},
        {0x3FFFFF, {0xBF, 0xFF, 0xFF}},
        {1u << 22, {0xC0, 0x40, 0x00, 0x00}},
    };
    for (const auto& [n, code] : cases) {
        std::vector<uint8_t> bytes =
            encodeStream(capacityFor(n), 0, ChecksumNone, {oneFile(randomSymbols(n, 4, n))});
        ASSERT_GE(bytes.size(), code.size());
        EXPECT_TRUE(std::equal(code.begin(), code.end(), bytes.begin())) << n;
    }
}

// After one block of one repeated byte (p = 0, no side bytes) the end
// record carries rotl(x XOR (NOT x >> 23), 7) + n with x the start value.
TEST(BlockCoder, CheckValueAfterOneBlock) {
    const uint32_t n = 3000;  // below the long-match filter's minimum
    std::vector<uint8_t> bytes = encodeStream(SmallCapacity, 0, ChecksumNone, {oneFile(std::vector<uint8_t>(n, 7))});
    uint32_t x = 0xFF80 + SmallCapacity;
    x ^= (~x) >> 23;
    uint32_t expected = std::rotl(x, 7) + n;
    ASSERT_GE(bytes.size(), 5u);
    const uint8_t* end = bytes.data() + bytes.size() - 5;
    EXPECT_EQ(end[0], 0);
    EXPECT_EQ((uint32_t(end[1]) << 24) | (end[2] << 16) | (end[3] << 8) | end[4], expected);
}

// A one-byte block is stored raw: the byte itself sits right before the
// end record.
TEST(BlockCoder, SingleByteBlockIsStoredRaw) {
    std::vector<uint8_t> bytes = encodeStream(SmallCapacity, 1, ChecksumNone, {oneFile({0xA7})});
    ASSERT_GE(bytes.size(), 7u);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[bytes.size() - 6], 0xA7);
}

// Random bytes do not compress: the payload is the transform output stored
// raw, so the record costs only a few bytes more than the block.
TEST(BlockCoder, IncompressibleBlockIsStoredRaw) {
    const uint32_t n = 100000;
    std::vector<uint8_t> bytes = encodeStream(SmallCapacity, 1, ChecksumNone, {oneFile(blocktest::randomBytes(n, 5))});
    EXPECT_GE(bytes.size(), n);
    EXPECT_LT(bytes.size(), n + 40);
}

// ---------------------------------------------------------------- interface

TEST(BlockCoder, CapacityFloor) {
    VectorPipe sink;
    EXPECT_THROW(BlockCoder(BlockCoder::MinCapacity - 1, 1, &sink, nullptr), int);
    BlockCoder coder(BlockCoder::MinCapacity, 1, &sink, nullptr);
    EXPECT_EQ(coder.start(), 0);
    EXPECT_EQ(coder.encodeBlock(BlockCoder::MinCapacity + 1, {}), 2);
}

TEST(BlockCoder, WorkingMemoryOfMethods) {
    EXPECT_EQ(BlockCoder::workingMemory(0), 0u);
    EXPECT_EQ(BlockCoder::workingMemory(1), 0x180000u + 0x80000u);
    EXPECT_EQ(BlockCoder::workingMemory(2), 0x1800000u + 0x800000u);
}

TEST(BlockCoder, WipeZeroesBuffersAndRanks) {
    VectorPipe sink;
    BlockCoder coder(SmallCapacity, 1, &sink, nullptr);
    ASSERT_EQ(coder.start(), 0);
    std::vector<uint8_t> text = concatenatedCorpus();
    std::copy(text.begin(), text.begin() + 100000, coder.blockBuffer());
    ASSERT_EQ(coder.encodeBlock(100000, {}), 0);
    coder.wipe();
    const uint8_t* buffer = coder.blockBuffer();
    EXPECT_TRUE(std::all_of(buffer, buffer + SmallCapacity, [](uint8_t b) { return b == 0; }));
    const int32_t* ranks = coder.ranksArray();
    EXPECT_TRUE(std::all_of(ranks, ranks + SmallCapacity, [](int32_t r) { return r == 0; }));
}

// Random two-bit symbols pass the filters unchanged (n stays 200000) and
// distance-code to about a quarter of their size.
TEST(BlockCoder, SkipOnlyChecksBlocksWithoutDecoding) {
    std::vector<Block> blocks = {oneFile(blocktest::randomBytes(50000, 9)), oneFile(randomSymbols(200000, 4, 9))};
    std::vector<uint8_t> bytes = encodeStream(SmallCapacity, 1, ChecksumCRC32, blocks);
    Decoded d = decodeStream(SmallCapacity, 1, ChecksumCRC32, bytes, true);
    ASSERT_EQ(d.results.size(), 3u);
    EXPECT_EQ(d.results[0], 50000);                      // stored raw: n + 0 + 0
    EXPECT_GT(d.results[1], 200000);                     // n + payload size
    EXPECT_LT(d.results[1], 200000 + 100000);
    EXPECT_EQ(d.results[2], 0);
    EXPECT_EQ(d.verify, 0);
    EXPECT_TRUE(d.consumedAll);

    MemIO input(0);
    input.attach(bytes.data(), bytes.size());
    std::unique_ptr<Checksum> digest(createChecksum(ChecksumCRC32));
    BlockCoder decoder(SmallCapacity, 1, &input, digest.get());
    ASSERT_EQ(decoder.start(), 0);
    ASSERT_EQ(decoder.decodeBlock(false), 50000);
    uint8_t* first = decoder.output();
    std::vector<uint8_t> kept(first, first + 50000);
    EXPECT_GT(decoder.decodeBlock(true), 200000);
    EXPECT_EQ(decoder.output(), first);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), decoder.output()));
}

// ---------------------------------------------------------------- damage

struct EncodedSample {
    std::vector<Block> blocks;
    std::vector<uint8_t> bytes;
};

// Three blocks of different kinds: random (raw), a short period (long LZP
// matches) and text (distance-coded).
const EncodedSample& damageSample(int32_t kind) {
    static EncodedSample samples[2];
    EncodedSample& s = samples[kind == ChecksumNone ? 0 : 1];
    if (s.bytes.empty()) {
        std::vector<uint8_t> text = concatenatedCorpus();
        s.blocks = {oneFile(blocktest::randomBytes(3000, 3)), oneFile(blocktest::periodic(20000, 5, 4)),
                    oneFile(std::vector<uint8_t>(text.begin() + 1000, text.begin() + 41000))};
        s.bytes = encodeStream(SmallCapacity, 1, kind, s.blocks);
    }
    return s;
}

TEST(BlockCoderDamage, FlippedPayloadByteFailsTheDigestFirst) {
    const EncodedSample& s = damageSample(ChecksumCRC32);
    // The payload of the last block ends five bytes before the stream end.
    const size_t lastPayloadByte = s.bytes.size() - 6;
    for (size_t back : {size_t{0}, size_t{100}, size_t{1500}}) {
        std::vector<uint8_t> bytes = s.bytes;
        bytes[lastPayloadByte - back] ^= 0x10;
        Decoded d = decodeStream(SmallCapacity, 1, ChecksumCRC32, bytes);
        ASSERT_EQ(d.results.size(), 3u);
        EXPECT_EQ(d.results[2], -3);
        EXPECT_TRUE(d.blocks[0] == s.blocks[0].data);
    }
    // The first block's digest fails before anything is decoded: no output.
    std::vector<uint8_t> bytes = s.bytes;
    bytes[40] ^= 0x01;
    MemIO input(0);
    input.attach(bytes.data(), bytes.size());
    std::unique_ptr<Checksum> digest(createChecksum(ChecksumCRC32));
    BlockCoder decoder(SmallCapacity, 1, &input, digest.get());
    ASSERT_EQ(decoder.start(), 0);
    EXPECT_EQ(decoder.decodeBlock(false), -3);
    EXPECT_EQ(decoder.output(), nullptr);
}

bool isDecoderResult(int32_t r) { return r > 0 || r == 0 || r == -2 || r == -3 || r == -4 || r == -5; }

// Random damage of every kind; the decoder must report it or decode
// something, never crash or loop, and stop within the stream.
TEST(BlockCoderDamage, RandomCorruptionFailsCleanly) {
    for (int32_t kind : {ChecksumNone, ChecksumCRC16}) {
        const EncodedSample& s = damageSample(kind);
        std::mt19937 rng(2024);
        int failures = 0;
        for (int seed = 0; seed < 400; ++seed) {
            std::vector<uint8_t> bytes = s.bytes;
            switch (seed % 4) {
            case 0:  // flip one bit
                bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // several random bytes
                for (int i = 0; i < 4; ++i) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
                break;
            case 2:  // damage concentrated in the record headers
                for (int i = 0; i < 2; ++i) bytes[rng() % 24] ^= static_cast<uint8_t>(rng() | 1);
                break;
            default: {  // a run of random bytes
                size_t at = rng() % bytes.size();
                size_t len = std::min<size_t>(1 + rng() % 64, bytes.size() - at);
                for (size_t i = 0; i < len; ++i) bytes[at + i] = static_cast<uint8_t>(rng());
            }
            }
            Decoded d = decodeStream(SmallCapacity, 1, kind, bytes);
            for (int32_t r : d.results) ASSERT_TRUE(isDecoderResult(r)) << "seed " << seed << " result " << r;
            int32_t last = d.results.back();
            if (kind == ChecksumNone) {
                EXPECT_NE(last, -3);
            }
            if (last < 0 || d.verify != 0) ++failures;
        }
        // Without a digest, damage inside a raw payload goes unnoticed; with
        // one, only a change that rewrites a byte with its own value can.
        EXPECT_GT(failures, kind == ChecksumNone ? 250 : 390) << "kind " << kind;
    }
}

TEST(BlockCoderDamage, TruncationIsReportedAtEveryLength) {
    const EncodedSample& s = damageSample(ChecksumNone);
    for (size_t len = 0; len < s.bytes.size(); len += (len < 64 ? 1 : 97)) {
        std::vector<uint8_t> bytes(s.bytes.begin(), s.bytes.begin() + len);
        Decoded d = decodeStream(SmallCapacity, 1, ChecksumNone, bytes);
        int32_t last = d.results.back();
        ASSERT_TRUE(isDecoderResult(last)) << len;
        // Cut inside a block: that block fails; cut inside the end record:
        // its check value cannot be read.
        EXPECT_TRUE(last < 0 || d.verify == -1) << len;
    }
}

TEST(BlockCoderDamage, ForgedHeadersAreRejected) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t expected;
    };
    std::vector<uint8_t> tooLong(64, 0);  // n = 0x1FFFFFF, above the capacity
    std::fill_n(tooLong.begin(), 4, uint8_t{0xFF});
    tooLong[0] = 0xC1;
    std::vector<uint8_t> rangeGarbage(64, 0xFF);
    rangeGarbage[0] = 0x05;
    const Case cases[] = {
        {"n above capacity", tooLong, -2},
        {"nothing after the length", {0x05}, -2},
        {"no bytes at all", {}, -2},
        {"range bytes that no encoder made", rangeGarbage, -2},
    };
    for (const Case& c : cases) {
        Decoded d = decodeStream(SmallCapacity, 1, ChecksumNone, c.bytes);
        EXPECT_EQ(d.results.back(), c.expected) << c.what;
    }
}

// A record written item by item: n, p in two pieces (n > 16384), no header
// bits, no long-match filter, c = 0 and s = 0 through a fresh length model,
// then n raw bytes.
std::vector<uint8_t> forgedRawRecord(uint32_t capacity, uint32_t n, uint32_t pHigh, uint32_t pLow) {
    VectorPipe sink;
    sink.putByte(static_cast<int32_t>(0x80 | (n >> 16)));
    sink.putByte(static_cast<int32_t>((n >> 8) & 0xFF));
    sink.putByte(static_cast<int32_t>(n & 0xFF));
    RangeCoder coder;
    coder.startEncoding(sink);
    AdaptiveModel lengths(&coder, bitLength(capacity));
    encodeUniform(coder, pHigh, (n >> 13) + 1);
    encodeUniform(coder, pLow, 8192);
    encodeClassed(coder, 0, 20);
    encodeUniform(coder, 0, 3);
    encodeNumber(lengths, 0);
    encodeNumber(lengths, 0);
    coder.flush();
    std::vector<uint8_t> raw = blocktest::randomBytes(n, 9);
    sink.write(raw.data(), n);
    return std::move(sink.bytes);
}

TEST(BlockCoderDamage, ForgedRecordsReachTheTransformAndSegmentChecks) {
    const uint32_t n = 20000;  // first piece of p among (n >> 13) + 1 = 3
    // p = 2 * 8192 + 8191 = 24575 >= n: the primary index is out of range.
    Decoded d = decodeStream(SmallCapacity, 1, ChecksumNone, forgedRawRecord(SmallCapacity, n, 2, 8191));
    EXPECT_EQ(d.results, std::vector<int32_t>{-4});
    // p = 19999 is fine, but a block without segment records is not.
    d = decodeStream(SmallCapacity, 1, ChecksumNone, forgedRawRecord(SmallCapacity, n, 2, 19999 - 16384));
    EXPECT_EQ(d.results, std::vector<int32_t>{-5});
}

TEST(BlockCoderDamage, MismatchedEndRecordFailsVerify) {
    const EncodedSample& s = damageSample(ChecksumNone);
    std::vector<uint8_t> bytes = s.bytes;
    bytes.back() ^= 0x80;
    Decoded d = decodeStream(SmallCapacity, 1, ChecksumNone, bytes);
    EXPECT_EQ(d.results.back(), 0);
    EXPECT_EQ(d.blocks.size(), 3u);
    EXPECT_EQ(d.verify, -1);
}

// ---------------------------------------------------------------- workers

// Blocks that lean on the segment coder's history across block boundaries
// (text repeated a few blocks later) and that take every path of the block
// record: text, random bytes stored raw, long repeats, several files.
std::vector<Block> workerSample() {
    std::vector<uint8_t> text = concatenatedCorpus();
    auto piece = [&](size_t from, size_t n) {
        return std::vector<uint8_t>(text.begin() + static_cast<std::ptrdiff_t>(from),
                                    text.begin() + static_cast<std::ptrdiff_t>(from + n));
    };
    std::vector<Block> blocks = {oneFile(piece(0, 300000)),       oneFile(blocktest::randomBytes(40000, 7)),
                                 oneFile(piece(200000, 500000)),  oneFile(blocktest::periodic(90000, 13, 2)),
                                 oneFile(piece(0, 300000)),       oneFile(piece(1500000, 900000)),
                                 oneFile(std::vector<uint8_t>(1, 'x')), oneFile(piece(100000, 400000))};
    Block files = oneFile(piece(700000, 600000));
    files.fileEnds = {1000, 250000, 250001, 600000};
    blocks.push_back(files);
    return blocks;
}

TEST(BlockCoderWorkers, SameStreamAndBlocksForEveryWorkerCount) {
    const std::vector<Block> blocks = workerSample();
    for (int method = 0; method < 3; ++method) {
        const std::vector<uint8_t> one = encodeStream(SmallCapacity, method, ChecksumCRC32, blocks);
        for (uint32_t workers : {2u, 5u}) {
            EXPECT_TRUE(encodeStream(SmallCapacity, method, ChecksumCRC32, blocks, workers) == one)
                << "method " << method << ", " << workers << " workers";
            Decoded d = decodeStream(SmallCapacity, method, ChecksumCRC32, one, false, workers);
            ASSERT_EQ(d.blocks.size(), blocks.size()) << "method " << method;
            for (size_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(d.blocks[i] == blocks[i].data) << "block " << i;
            EXPECT_EQ(d.results.back(), 0);
            EXPECT_EQ(d.verify, 0);
            EXPECT_TRUE(d.consumedAll);
        }
    }
}

// Many small blocks with large ones among them: the small ones leave their
// buffers for the output ring, the large ones keep theirs and are taken
// first by the workers, and the reader goes on reading while it waits. Taken
// as soon as decoded or only once all blocks read are, so that the ring
// fills and goes round, every block comes out whole and in order.
TEST(BlockCoderWorkers, ManySmallBlocksAmongLargeOnesComeOutInOrder) {
    const std::vector<uint8_t> text = concatenatedCorpus();
    std::vector<Block> blocks;
    size_t smallBytes = 0;
    for (uint32_t i = 0; smallBytes < 20 * size_t{SmallCapacity}; ++i) {
        const size_t n = i % 12 == 5 ? 900000 : i % 12 == 7 ? 1 : 150000 + (i * 7919) % 60000;
        std::vector<uint8_t> data = i % 3 == 0 ? blocktest::randomBytes(n, i) : std::vector<uint8_t>(n);
        if (i % 3 != 0)
            for (size_t k = 0; k < n; ++k) data[k] = text[(k + size_t{i} * 100003) % text.size()];
        if (n < 262144) smallBytes += n;
        blocks.push_back(oneFile(std::move(data)));
    }
    const std::vector<uint8_t> bytes = encodeStream(SmallCapacity, 1, ChecksumCRC32, blocks, 8);
    for (bool lagging : {false, true}) {
        Decoded d = decodeStream(SmallCapacity, 1, ChecksumCRC32, bytes, false, 6, lagging);
        ASSERT_EQ(d.results.back(), 0) << lagging;
        ASSERT_EQ(d.blocks.size(), blocks.size()) << lagging;
        for (size_t i = 0; i < blocks.size(); ++i) ASSERT_TRUE(d.blocks[i] == blocks[i].data) << "block " << i;
        EXPECT_EQ(d.verify, 0);
        EXPECT_TRUE(d.consumedAll);
    }
}

// Damage found by the reader (digest), by a worker (distance decoding,
// transform, long-match filter) or by the segment stage ends the stream at
// the same block with the same result, whatever the worker count; the
// blocks before it come out whole.
TEST(BlockCoderWorkers, DamageEndsTheStreamAtTheSameBlock) {
    const std::vector<Block> blocks = workerSample();
    for (int32_t kind : {ChecksumNone, ChecksumCRC16}) {
        const std::vector<uint8_t> bytes = encodeStream(SmallCapacity, 1, kind, blocks, 3);
        for (size_t k = 1; k < 10; ++k) {
            std::vector<uint8_t> damaged = bytes;
            damaged[damaged.size() * k / 10] ^= static_cast<uint8_t>(0x11 * k);
            Decoded one = decodeStream(SmallCapacity, 1, kind, damaged);
            Decoded many = decodeStream(SmallCapacity, 1, kind, damaged, false, 4);
            EXPECT_EQ(many.results, one.results) << "kind " << kind << ", at " << k << "/10";
            EXPECT_TRUE(many.blocks == one.blocks) << "kind " << kind << ", at " << k << "/10";
        }
    }
}

// Large blocks share their table building and chains with idle workers:
// taken at once (idle pool), part way or never (busy pool), the output is
// the one-thread output byte for byte, for sound and damaged L.
TEST(BlockCoderWorkers, LargeBlockWalksOnManyThreadsAsOnOne) {
    std::vector<uint8_t> text = concatenatedCorpus();
    for (uint32_t n : {(1u << 20) + 3, (1u << 21) + 400002}) {
        std::vector<uint8_t> block(n + BlockSortSpareBytes);
        for (uint32_t i = 0; i < n; ++i) block[i] = text[(i * 7u / 5u) % text.size()] ^ (i >> 20);
        std::vector<int32_t> ranks(n + 1);
        std::vector<uint32_t> sortScratch(BlockSortScratchWords);
        sortRotations(block.data(), ranks.data(), n, sortScratch.data());
        std::vector<uint8_t> sound(n);
        const uint32_t p = transformOutput(block.data(), ranks.data(), sound.data(), n);
        std::vector<uint8_t> damaged = sound;
        const std::vector<uint8_t> noise = blocktest::randomBytes(n / 3, n);
        std::copy(noise.begin(), noise.end(), damaged.begin() + n / 2);

        std::vector<uint32_t> T(n), scratch(InverseScratchWords);
        std::vector<uint8_t> spare(inverseSpareBytes(n));
        std::vector<uint8_t> out(n);
        auto walk = [&](const std::vector<uint8_t>& L, uint32_t primary, WorkerPool* helpers) {
            std::fill(out.begin(), out.end(), 0);
            EXPECT_EQ(inverseTransform(L.data(), n, out.data(), T.data(), primary, scratch.data(), spare.data(),
                                       helpers),
                      0);
            return out;
        };
        const std::vector<uint8_t> one = walk(sound, p, nullptr);
        ASSERT_TRUE(std::equal(one.begin(), one.end(), block.begin()));
        const std::vector<uint8_t> oneDamaged = walk(damaged, (p + n / 3) % n, nullptr);

        WorkerPool idle(3, 4, [](uint32_t, uint32_t) {});
        std::mutex lock;
        std::condition_variable wake;
        bool release = false;
        WorkerPool busy(1, 2, [&](uint32_t, uint32_t) {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [&] { return release; });
        });
        ASSERT_TRUE(busy.submit(0));
        for (int round = 0; round < 2; ++round) {
            EXPECT_TRUE(walk(sound, p, &idle) == one) << n << ", round " << round;
            EXPECT_TRUE(walk(damaged, (p + n / 3) % n, &idle) == oneDamaged) << n << ", round " << round;
        }
        EXPECT_TRUE(walk(sound, p, &busy) == one) << n;
        EXPECT_TRUE(walk(damaged, (p + n / 3) % n, &busy) == oneDamaged) << n;
        {
            std::lock_guard<std::mutex> guard(lock);
            release = true;
        }
        wake.notify_all();
        // Its thread freed, the busy pool takes the walk as well.
        EXPECT_TRUE(walk(sound, p, &busy) == one) << n;
    }
}

}  // namespace
