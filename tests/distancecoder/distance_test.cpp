// Distance coder: round trips over transform-like and adversarial data,
// the pinned header and refinement coding, and damaged payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "blockcoder/DistanceCoder.h"
#include "coding/BitBuffer.h"
#include "coding/RangeCoder.h"
#include "common/corpus.h"
#include "common/distance_payload.h"
#include "common/recording_coder.h"
#include "stream/MemIO.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t n, uint32_t seed, uint32_t alphabet = 256) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng() % alphabet);
    return v;
}

Bytes periodic(size_t n, uint32_t period, uint32_t seed) {
    Bytes unit = randomBytes(period, seed);
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = unit[i % period];
    return v;
}

using kyttest::corpusFile;
using kyttest::decodePayload;
using kyttest::encodePayload;

// Last column of the sorted cyclic rotations (prefix doubling); gives the
// coder the run structure it is built for.
Bytes rotationSortOutput(const Bytes& in) {
    const size_t n = in.size();
    std::vector<uint32_t> order(n), rank(n), next(n);
    std::iota(order.begin(), order.end(), 0u);
    for (size_t i = 0; i < n; ++i) rank[i] = in[i];
    for (size_t step = 1;; step *= 2) {
        auto key = [&](uint32_t i) { return std::pair(rank[i], rank[(i + step) % n]); };
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
        next[order[0]] = 0;
        for (size_t i = 1; i < n; ++i) next[order[i]] = next[order[i - 1]] + (key(order[i - 1]) != key(order[i]));
        rank.swap(next);
        if (rank[order[n - 1]] == n - 1 || step >= n) break;
    }
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = in[(order[i] + n - 1) % n];
    return out;
}

void expectRoundTrip(DistanceCoder& coder, const Bytes& data, const std::string& what) {
    const Bytes payload = encodePayload(coder, data);
    Bytes back;
    ASSERT_EQ(decodePayload(coder, payload, static_cast<uint32_t>(data.size()), back), data.size()) << what;
    EXPECT_TRUE(back == data) << what;
}

TEST(DistanceCoderRoundTrip, AdversarialData) {
    DistanceCoder coder;
    for (uint32_t n : {1u, 2u, 3u, 255u, 256u, 257u, 2047u, 2048u, 65536u}) {
        expectRoundTrip(coder, randomBytes(n, n), "random " + std::to_string(n));
        expectRoundTrip(coder, Bytes(n, 0x41), "one byte " + std::to_string(n));
        expectRoundTrip(coder, randomBytes(n, n + 1, 2), "two values " + std::to_string(n));
    }
    expectRoundTrip(coder, randomBytes(1u << 20, 9), "random MiB");
    // Past 2 MiB the escape is class 24: the decoder raises its count in the
    // last group of four of the class counts.
    expectRoundTrip(coder, randomBytes((1u << 21) + 1, 10), "random past 2 MiB");
    // Around the size where the starting estimate stops growing (n >> 5 = 4096).
    for (uint32_t n : {131071u, 131072u, 131104u}) expectRoundTrip(coder, randomBytes(n, n, 7), "seven values");
    // Many short blocks with skewed alphabets: the end-of-block alphabet
    // shrinking and escape boosts run in every one of them.
    std::mt19937 sizes(11);
    for (int i = 0; i < 300; ++i) {
        const uint32_t n = 1 + sizes() % 700;
        Bytes data = randomBytes(n, 1000 + i, 1 + sizes() % 40);
        for (auto& b : data) b = static_cast<uint8_t>(b * b);  // uneven spacing of values
        expectRoundTrip(coder, data, "short " + std::to_string(i));
    }
    for (uint32_t period = 2; period <= 17; ++period)
        expectRoundTrip(coder, periodic(30000 + period, period, period), "period " + std::to_string(period));
    // Long runs and values that appear once at the very end.
    Bytes runs;
    std::mt19937 rng(3);
    while (runs.size() < 200000) runs.insert(runs.end(), 1 + rng() % 3000, static_cast<uint8_t>(rng() % 5));
    runs.push_back(200);
    runs.push_back(201);
    expectRoundTrip(coder, runs, "runs");
    // Every value, each once, then one of them repeated.
    Bytes all(256);
    std::iota(all.begin(), all.end(), uint8_t{0});
    std::shuffle(all.begin(), all.end(), rng);
    all.insert(all.end(), 1000, all[17]);
    expectRoundTrip(coder, all, "all values");
}

// The decoder fills a run of up to 16 bytes by one 16-byte store that runs
// past the run when the block has room, and byte by byte near the block's
// end: runs of every length around 16, mid-block and as the block's last.
TEST(DistanceCoderRoundTrip, RunsAroundTheSixteenByteFill) {
    DistanceCoder coder;
    for (uint32_t last : {1u, 15u, 16u, 17u, 31u, 32u, 33u}) {
        Bytes data;
        for (uint32_t length = 1; length <= 40; ++length)
            data.insert(data.end(), length, static_cast<uint8_t>(length % 7 + 3 * (length % 2)));
        data.insert(data.end(), last, uint8_t{250});
        expectRoundTrip(coder, data, "last run " + std::to_string(last));
        expectRoundTrip(coder, Bytes(last, uint8_t{9}), "one run " + std::to_string(last));
    }
}

TEST(DistanceCoderRoundTrip, CorpusRawAndTransformed) {
    DistanceCoder coder;
    for (const char* name : kyttest::CorpusNames) {
        Bytes file = corpusFile(name);
        ASSERT_FALSE(file.empty()) << name;
        expectRoundTrip(coder, file, name);
    }
    for (const char* name : {"alice29.txt", "cp.html", "fields.c", "grammar.lsp", "sum", "xargs.1"}) {
        const Bytes transformed = rotationSortOutput(corpusFile(name));
        expectRoundTrip(coder, transformed, std::string("transformed ") + name);
        // Transform output codes well below its length.
        EXPECT_LT(encodePayload(coder, transformed).size(), transformed.size() / 2) << name;
    }
}

TEST(DistanceCoderRoundTrip, ModelsRestartEveryBlock) {
    // The same block codes to the same bytes whatever came before.
    DistanceCoder coder;
    const Bytes block = rotationSortOutput(corpusFile("fields.c"));
    const Bytes first = encodePayload(coder, block);
    encodePayload(coder, randomBytes(100000, 5));
    EXPECT_TRUE(encodePayload(coder, block) == first);
    DistanceCoder fresh;
    EXPECT_TRUE(encodePayload(fresh, block) == first);
}

// The decoder reads raw bits fast from a backward buffer and through the
// buffer itself otherwise: raw bits in a buffer of their own, written and
// read forward, or backward with the range bytes elsewhere, give the block
// back too, up to the last bit of the buffer.
TEST(DistanceCoderRoundTrip, RawBitsInABufferOfTheirOwn) {
    DistanceCoder coder;
    for (const Bytes& data : {rotationSortOutput(corpusFile("sum")), randomBytes(50000, 4)}) {
        const uint32_t n = static_cast<uint32_t>(data.size());
        for (bool backward : {false, true}) {
            Bytes range(2 * n + 4096), raw(2 * n + 4096);
            std::vector<int32_t> work(n + 1);
            MemIO memory(1);
            memory.attach(range.data(), range.size());
            RangeCoder encoder;
            encoder.startEncoding(memory);
            BitBuffer bits(raw.data(), raw.size(), backward);
            ASSERT_EQ(coder.encode(data.data(), n, work.data(), &encoder, &bits), 0);
            bits.flush();
            encoder.flush();
            // Only the bytes written stay: the reader meets the buffer's end.
            Bytes written(bits.data(), bits.data() + bits.length());
            MemIO input(0);
            input.attach(range.data(), static_cast<size_t>(memory.tell(0)));
            RangeCoder decoder;
            decoder.startDecoding(input);
            BitBuffer reader(written.data(), written.size(), backward);
            Bytes out(n);
            EXPECT_EQ(coder.decode(out.data(), n, &decoder, &reader), n) << backward;
            EXPECT_TRUE(out == data) << backward;
        }
    }
}

// The encoder stores four bytes at a time ahead of its range bytes: in a
// buffer just large enough for both streams, where the raw bits end right
// after the range bytes, the payload is the same as in a roomy one.
TEST(DistanceCoderRoundTrip, RangeAndRawBitsMeetingInTheBuffer) {
    DistanceCoder coder;
    for (const Bytes& data : {rotationSortOutput(corpusFile("sum")), randomBytes(50000, 4), Bytes(3000, 7)}) {
        const uint32_t n = static_cast<uint32_t>(data.size());
        const Bytes roomy = encodePayload(coder, data);
        Bytes buffer(roomy.size());
        std::vector<int32_t> work(n + 1);
        MemIO memory(1);
        memory.attach(buffer.data(), buffer.size());
        RangeCoder encoder;
        encoder.startEncoding(memory);
        BitBuffer bits(buffer.data(), buffer.size(), true);
        ASSERT_EQ(coder.encode(data.data(), n, work.data(), &encoder, &bits), 0);
        bits.flush();
        encoder.flush();
        EXPECT_EQ(memory.status(), 0u);
        ASSERT_EQ(memory.tell(0) + bits.length(), buffer.size());
        EXPECT_TRUE(buffer == roomy) << n;
    }
}

struct Recorded {
    std::vector<RecordingCoder::Call> calls;
    Bytes bits;  // raw bit bytes in the order written
};

Recorded record(const Bytes& data) {
    DistanceCoder coder;
    RecordingCoder recorder;
    Bytes buffer(64);
    BitBuffer bits(buffer.data(), buffer.size(), true);
    std::vector<int32_t> work(data.size() + 1);
    coder.encode(data.data(), static_cast<uint32_t>(data.size()), work.data(), &recorder, &bits);
    bits.flush();
    Recorded r{recorder.calls, {}};
    for (size_t i = 0; i < bits.length(); ++i) r.bits.push_back(buffer[buffer.size() - 1 - i]);
    return r;
}

TEST(DistanceCoderHeader, OneRepeatedByteCodesCountAndValueOnly) {
    const Recorded r = record(Bytes(1000, 0x41));
    // Raw bit 1 (fewer than 256 values), D - 1 = 0 among 255, the value
    // among 256; nothing from the main loop.
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0], (RecordingCoder::Call{0, 1, 255}));
    EXPECT_EQ(r.calls[1], (RecordingCoder::Call{0x41, 1, 256}));
    EXPECT_TRUE(r.bits == Bytes{0x80});
}

TEST(DistanceCoderHeader, SingleByteBlockCodesOnlyTheValue) {
    const Recorded r = record(Bytes{7});
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0], (RecordingCoder::Call{7, 1, 256}));
    EXPECT_TRUE(r.bits.empty());
}

TEST(DistanceCoderHeader, AllValuesCodeASingleZeroBitForTheCount) {
    Bytes data(256);
    for (uint32_t i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(255 - i);
    const Recorded r = record(data);
    // The first call is the rank of the first value (255 among 256), with no
    // count before it; the bit buffer starts with the 0 bit.
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls[0], (RecordingCoder::Call{255, 1, 256}));
    ASSERT_FALSE(r.bits.empty());
    EXPECT_EQ(r.bits[0] & 0x80, 0);
}

TEST(DistanceCoderDistances, ClassRefinementAndRawBits) {
    // a, then d + 1 bytes b, then a to the end: the only coded distance is d,
    // then the escape for b. Header: count, two ranks and one gap (4 calls).
    // n = 4096 starts with esc = 15 and avg = 128 (context 6). Before the
    // first run, adjust(4094) lowers esc to 14: model 6 drops its old escape
    // and halves its counts (INIT + 1, rounded up) to 46, 20, 14, 11, 13, 23,
    // 26, 29, ... , 8 and the new escape 1: total 340. After the distance
    // (increment 3) the escape for b is the last count: (342, 1, 343).
    using Call = RecordingCoder::Call;
    struct Case {
        uint32_t d;
        Call distanceClass;
        std::vector<Call> refinement;
        Bytes bits;  // raw bit 1 of the count, then the distance's raw bits
    } cases[] = {
        {0, {0, 46, 340}, {}, {0x80}},
        {1, {46, 20, 340}, {}, {0x80}},
        {2, {66, 14, 340}, {{0, 255, 430}}, {0x80}},         // bitModels[0], symbol 0
        {13, {104, 23, 340}, {{615, 164, 1309}}, {0x80}},   // class 5, bitModels[3], symbol 3
        {50, {153, 29, 340}, {{735, 130, 1197}}, {0x80}},   // class 7, bitModels[5], symbol 4, raw 00
        {51, {153, 29, 340}, {{735, 130, 1197}}, {0xA0}},   // raw 01
    };
    for (const Case& c : cases) {
        Bytes data(4096, 'a');
        std::fill(data.begin() + 1, data.begin() + 2 + c.d, 'b');
        const Recorded r = record(data);
        ASSERT_EQ(r.calls.size(), 4 + 1 + c.refinement.size() + 1) << c.d;
        EXPECT_EQ(r.calls[4], c.distanceClass) << c.d;
        for (size_t i = 0; i < c.refinement.size(); ++i) EXPECT_EQ(r.calls[5 + i], c.refinement[i]) << c.d;
        EXPECT_EQ(r.calls.back(), (Call{342, 1, 343})) << c.d;
        EXPECT_TRUE(r.bits == c.bits) << c.d;
        DistanceCoder coder;
        expectRoundTrip(coder, data, "distance " + std::to_string(c.d));
    }
}

TEST(DistanceCoderDistances, AlphabetShrinksAndEscapeIsBoostedAtTheEnd) {
    // "abab": esc starts at 5 and avg at 0 (context 0); model 0 holds
    // 166, 52, 8, 5, 1, 1. Header: D - 1 = 1 of 4, ranks 97 of 256 and 97 of
    // 255, gap 0 of 3.
    // Run 1 (a, d = 0): adjust(2) gives esc 2, t = 2: counts 166, 52, 8
    // halve to 83, 26, 4 and the escape gains 512: total 625.
    // Run 2 (b, d = 0): adjust(1) gives esc 1, t = 1: 93, 26 halve to 47, 13
    // and the escape gains 1024: total 1084.
    // Run 3 (a, no further occurrence): the escape of 57, 1037.
    const Recorded r = record(Bytes{'a', 'b', 'a', 'b'});
    const std::vector<RecordingCoder::Call> expected = {
        {1, 1, 4}, {97, 1, 256}, {97, 1, 255}, {0, 1, 3}, {0, 83, 625}, {0, 47, 1084}, {57, 1037, 1094},
    };
    EXPECT_EQ(r.calls, expected);
    EXPECT_TRUE(r.bits.empty());
    DistanceCoder coder;
    expectRoundTrip(coder, Bytes{'a', 'b', 'a', 'b'}, "abab");
}

// Forwards every call to a RangeCoder without being one, so the distance
// coder takes its path through the models' own operations.
struct ForwardingCoder final : EntropyCoder {
    RangeCoder inner;
    uint32_t maxTotal() override { return inner.maxTotal(); }
    void flush() override { inner.flush(); }
    void startEncoding(DataPipe& output) override {
        inner.startEncoding(output);
        stream = &output;
    }
    void startDecoding(DataPipe& input) override {
        inner.startDecoding(input);
        stream = &input;
    }
    uint32_t decodeTarget(uint32_t total) override {
        const uint32_t t = inner.decodeTarget(total);
        errorFlag = inner.errorFlag;
        return t;
    }
    void decodeUpdate(uint32_t cumulative, uint32_t frequency, uint32_t total) override {
        inner.decodeUpdate(cumulative, frequency, total);
    }
    void encode(uint32_t cumulative, uint32_t frequency, uint32_t total) override {
        inner.encode(cumulative, frequency, total);
    }
};

TEST(DistanceCoderRoundTrip, InlinedRangePathMatchesModelPath) {
    DistanceCoder coder;
    for (const Bytes& data : {rotationSortOutput(corpusFile("cp.html")), randomBytes(70000, 8, 16)}) {
        const uint32_t n = static_cast<uint32_t>(data.size());
        const Bytes fast = encodePayload(coder, data);
        // Encode through the model path into the same layout.
        EXPECT_TRUE(encodePayload<ForwardingCoder>(coder, data) == fast);
        // And decode the inlined path's bytes through the model path.
        Bytes out;
        ASSERT_EQ(decodePayload<ForwardingCoder>(coder, fast, n, out), n);
        EXPECT_TRUE(out == data);
    }
}

TEST(DistanceCoderDamage, CorruptedPayloadsFailCleanly) {
    DistanceCoder coder;
    const Bytes data = rotationSortOutput(corpusFile("cp.html"));
    const Bytes payload = encodePayload(coder, data);
    const uint32_t n = static_cast<uint32_t>(data.size());
    std::mt19937 rng(1234);
    int rejected = 0;
    for (int seed = 0; seed < 200; ++seed) {
        Bytes damaged = payload;
        switch (seed % 4) {
            case 0:
                damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
                break;
            case 1:
                for (int k = 0; k < 8; ++k) damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
                break;
            case 2:
                damaged.resize(rng() % damaged.size());
                break;
            default:
                for (auto& b : damaged) b = static_cast<uint8_t>(rng());
                break;
        }
        Bytes out;
        const uint32_t result = decodePayload(coder, damaged, n, out);
        EXPECT_TRUE(result == 0 || result == n);
        rejected += result == 0;
    }
    EXPECT_GT(rejected, 100);
    // Payloads of other sizes: all-zero and all-ones bytes, empty input.
    for (uint32_t size : {0u, 1u, 4u, 100u}) {
        for (uint8_t fill : {uint8_t{0}, uint8_t{0xFF}}) {
            Bytes out;
            const uint32_t result = decodePayload(coder, Bytes(size, fill), 5000, out);
            EXPECT_TRUE(result == 0 || result == 5000);
        }
    }
    // The coder still works after damage.
    expectRoundTrip(coder, data, "after damage");
}

TEST(DistanceCoderLimits, BlockSizesOutsideTheRangeAreRefused) {
    DistanceCoder coder;
    RecordingCoder recorder;
    BitBuffer bits;
    int32_t work[2] = {};
    uint8_t byte = 0;
    EXPECT_EQ(coder.encode(&byte, 0, work, &recorder, &bits), -1);
    EXPECT_EQ(coder.decode(&byte, 0, &recorder, &bits), 0u);
    EXPECT_EQ(coder.decode(&byte, DistanceCoder::MaxBlock + 1, &recorder, &bits), 0u);
    EXPECT_TRUE(recorder.calls.empty());
}

TEST(DistanceCoderLimits, FloorLog2) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},    {1, 0},     {2, 1},         {3, 1},  {511, 8},
                                                   {512, 9},  {0x3FFFF, 17}, {0x40000, 18}, {(1u << 27) - 1, 26}};
    for (auto [x, log] : cases) EXPECT_EQ(floorLog2(x), log) << x;
}

}  // namespace
