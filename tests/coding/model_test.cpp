/*
 * Checks adaptive symbol counts against the coder calls they produce, and checks that a decoder
 * keeps the same counts as the encoder. Small cases pass a RecordingCoder or no coder and compare
 * exact counts, totals and intervals. The stream cases encode through a RangeCoder, decode with a
 * second model given the same limits, and rely on both sides making the same updates in the same
 * order. GroupedDecoder is held against the plain decode of a twin model, first on scripted
 * targets and then on buffered bytes. The last case feeds random bytes and checks ranges.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "coding/Model.h"
#include "stream/BufferIO.h"
#include "coding_helpers.h"

namespace {

using Call = RecordingCoder::Call;

// Copies the first size counts and leaves out those between size and capacity, so a comparison
// sees the active alphabet alone.
std::vector<uint32_t> activeCounts(const Model& m) {
    return std::vector<uint32_t>(m.counts, m.counts + m.size);
}

// A fresh model gives each symbol a count of 1, so symbol 2 of 4 starts at 1 + 1 = 2 with
// frequency 1. The interval is taken before the count grows: the coder sees total 4 while the
// model ends at 5.
TEST(AdaptiveModel, FreshModelAndOneUpdate) {
    RecordingCoder coder;
    AdaptiveModel m(&coder, 4);
    EXPECT_EQ(activeCounts(m), (std::vector<uint32_t>{1, 1, 1, 1}));
    EXPECT_EQ(m.total, 4u);
    EXPECT_EQ(m.increment, 1u);
    EXPECT_EQ(m.maxFrequency, 16384u);
    EXPECT_EQ(m.maxTotal, 16384u);
    m.encode(2);
    EXPECT_EQ(coder.calls, (std::vector<Call>{{2, 1, 4}}));
    EXPECT_EQ(activeCounts(m), (std::vector<uint32_t>{1, 1, 2, 1}));
    EXPECT_EQ(m.total, 5u);
}

TEST(AdaptiveModel, RescaleWhenFrequencyPassesLimit) {
    RecordingCoder coder;
    AdaptiveModel m(&coder, 3);
    // The arguments are increment, maximum frequency and maximum total. Six codings bring the
    // count to 1 + 6 * 10 = 61, still within 64, so the seventh is the first to cross the limit.
    m.setLimits(10, 64, 16384);
    for (int i = 0; i < 6; ++i) m.encode(1);
    EXPECT_EQ(m.counts[1], 61u);
    m.encode(1);  // 71 > 64: every count halved, rounding up
    // The counts of 1 stay at 1, because rounding up keeps a symbol from reaching frequency 0,
    // which could not be coded.
    EXPECT_EQ(activeCounts(m), (std::vector<uint32_t>{1, 36, 1}));
    EXPECT_EQ(m.total, 38u);
}

TEST(AdaptiveModel, RescaleBeforeCodingWhenTotalPassesLimit) {
    RecordingCoder coder;
    AdaptiveModel m(&coder, 2);
    m.setLimits(1, 16384, 100);
    // setFrequency leaves the total above the limit of 100; the rescale waits for the next coding.
    m.setFrequency(0, 300);
    m.setFrequency(1, 101);
    EXPECT_EQ(m.total, 401u);
    m.encode(1);  // 401 -> 201 -> 101 -> 51: halved three times
    // The counts go from 300, 101 to 150, 51 to 75, 26 to 38, 13. The total 101 is still over 100,
    // hence the third halving. The interval uses the halved counts and the increment comes
    // afterwards, giving 14.
    EXPECT_EQ(coder.calls, (std::vector<Call>{{38, 13, 51}}));
    EXPECT_EQ(activeCounts(m), (std::vector<uint32_t>{38, 14}));
}

TEST(AdaptiveModel, RescaleStopsWhenNothingCanShrink) {
    AdaptiveModel m(nullptr, 8);
    m.setLimits(1, 100, 3);  // below the alphabet size
    // Eight counts of 1 round back up to 1, so the total cannot get down to 3. Rescaling has to
    // stop once no count can shrink, or it would loop forever.
    m.rescale();
    EXPECT_EQ(m.total, 8u);
}

TEST(AdaptiveModel, SizeChangesKeepInactiveCounts) {
    RecordingCoder coder;
    AdaptiveModel m(&coder, 5);
    for (uint32_t s = 0; s < 5; ++s) m.setFrequency(s, 10 * (s + 1));
    EXPECT_EQ(m.total, 150u);
    // Shrinking takes symbols 3 and 4 out of the total, 10 + 20 + 30 = 60, but their counts 40 and
    // 50 stay stored and return with size 5.
    EXPECT_EQ(m.setSize(3), 0);
    EXPECT_EQ(m.total, 60u);
    EXPECT_EQ(m.setSize(5), 0);
    EXPECT_EQ(activeCounts(m), (std::vector<uint32_t>{10, 20, 30, 40, 50}));
    EXPECT_EQ(m.total, 150u);
    // Growth beyond capacity starts afresh.
    EXPECT_EQ(m.setSize(6), 0);
    EXPECT_EQ(activeCounts(m), std::vector<uint32_t>(6, 1));
    EXPECT_EQ(m.capacity, 6u);
    // Beyond the coder's maximum total: refused, nothing changed.
    EXPECT_EQ(m.setSize(16385), 2);
    EXPECT_EQ(m.size, 6u);
    // A constructor has no return code, so the same refusal arrives as a thrown int. Without a
    // coder there is no such cap, and 20000 symbols are accepted below.
    EXPECT_THROW(AdaptiveModel(&coder, 16385), int);
    AdaptiveModel unbounded(nullptr, 0);
    EXPECT_EQ(unbounded.setSize(20000), 0);
}

TEST(AdaptiveModel, FrequencyEdits) {
    AdaptiveModel m(nullptr, 3);
    // A count does not fall below 1, since frequency 0 would leave the symbol without an interval:
    // setting 0 gives 1, and taking 20 from 9 also stops at 1.
    m.setFrequency(1, 0);
    EXPECT_EQ(m.counts[1], 1u);
    m.setFrequency(2, 9);
    m.decrease(2, 20);
    EXPECT_EQ(m.counts[2], 1u);
    m.increase(0, 4);
    m.decrease(0, 2);
    EXPECT_EQ(activeCounts(m), (std::vector<uint32_t>{3, 1, 1}));
    EXPECT_EQ(m.total, 5u);
    m.reset();
    EXPECT_EQ(activeCounts(m), (std::vector<uint32_t>{1, 1, 1}));
    EXPECT_EQ(m.total, 3u);
}

TEST(AdaptiveModel, LimitsFollowTheCoder) {
    AdaptiveModel m(nullptr, 2);
    // Without a coder nothing bounds the totals, so both limits start at the largest 32-bit value.
    EXPECT_EQ(m.maxTotal, 0xFFFFFFFFu);
    EXPECT_EQ(m.maxFrequency, 0xFFFFFFFFu);
    RecordingCoder coder;
    m.setCoder(&coder);  // lowers only maxTotal
    EXPECT_EQ(m.maxTotal, 16384u);
    EXPECT_EQ(m.maxFrequency, 0xFFFFFFFFu);
    // An increment of 0 is raised to 1 and the frequency limit of 20000 is cut to the coder's
    // 16384, while 9000 is already lower and is kept.
    m.setLimits(0, 20000, 9000);
    EXPECT_EQ(m.increment, 1u);
    EXPECT_EQ(m.maxFrequency, 16384u);
    EXPECT_EQ(m.maxTotal, 9000u);
    m.setCoder(&coder);  // a lower limit stays
    EXPECT_EQ(m.maxTotal, 9000u);
}

// The class is the bit length minus 1 and goes through the model; the bits below the leading one
// follow with equal odds. 5 is binary 101: class 2, then 01 as 1 of 4. 0 and 1 share class 0 and
// are told apart by one bit.
TEST(ModelNumbers, ClassThroughModelThenBits) {
    struct Case {
        uint32_t v;
        std::vector<Call> calls;
    } cases[] = {
        {0, {{0, 1, 6}, {0, 1, 2}}},
        {1, {{0, 1, 6}, {1, 1, 2}}},
        {5, {{2, 1, 6}, {1, 1, 4}}},
        {31, {{4, 1, 6}, {15, 1, 16}}},
    };
    for (const auto& tc : cases) {
        RecordingCoder coder;
        // A new model for each case starts with six counts of 1, so the class shows as frequency 1
        // of total 6.
        AdaptiveModel m(&coder, 6);
        encodeNumber(m, tc.v);
        EXPECT_EQ(coder.calls, tc.calls) << tc.v;
    }
}

TEST(ModelNumbers, RoundTrip) {
    // The fixed values include both sides of class changes, such as 16383 in class 13 and 16384 in
    // class 14. The highest class is 31, so 32 symbols suffice.
    std::vector<uint32_t> values = {0, 1, 2, 3, 5, 16383, 16384, 16385, (1u << 26) - 1, 1u << 26,
                                    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    std::mt19937 rng(3);
    // Shifting by a random 0 to 31 spreads the values over the classes; unshifted outputs would
    // fall into class 31 about half of the time.
    for (int i = 0; i < 3000; ++i) values.push_back(rng() >> (rng() % 32));
    auto bytes = rangeEncode([&](RangeCoder& c) {
        AdaptiveModel m(&c, 32);
        for (uint32_t v : values) encodeNumber(m, v);
    });
    rangeDecodeExactly(bytes, [&](RangeCoder& c) {
        AdaptiveModel m(&c, 32);
        for (uint32_t v : values) ASSERT_EQ(decodeNumber(m), v);
    });
}

// Several models with small limits, skewed symbols and alphabet changes
// mirrored on both sides; the decoder must track every rescale.
TEST(AdaptiveModel, SymbolStreamsWithRescalingRoundTrip) {
    struct Step {
        // newSize 0 means the alphabet stays as it is; otherwise the resize comes before the
        // symbol of the same step.
        uint32_t model, symbol, newSize;
    };
    std::mt19937 rng(99);
    std::vector<Step> steps;
    uint32_t sizes[3] = {16, 28, 5};
    for (int i = 0; i < 300000; ++i) {
        uint32_t m = rng() % 3;
        uint32_t newSize = 0;
        // Sizes run from 2 to 10 for a model that starts with 5, so a resize can hide counts,
        // bring them back or outgrow the capacity and restart at 1. sizes tracks the current size
        // so that later symbols stay inside it.
        if (m == 2 && rng() % 500 == 0) newSize = sizes[2] = 2 + rng() % 9;
        uint32_t r = rng();
        // About half of the symbols are uniform and half fall on 0 to 2, to push up a few counts.
        // The last modulo matters at size 2, where the modulo by 3 alone could give 2.
        uint32_t symbol = (r & 1) ? (r >> 1) % sizes[m] : (r >> 1) % 3 % sizes[m];
        steps.push_back({m, symbol, newSize});
    }
    auto makeModels = [](EntropyCoder* c) {
        std::vector<std::unique_ptr<AdaptiveModel>> models;
        models.push_back(std::make_unique<AdaptiveModel>(c, 16));
        models.push_back(std::make_unique<AdaptiveModel>(c, 28));
        models.push_back(std::make_unique<AdaptiveModel>(c, 5));
        models[0]->setLimits(24, 1024, 16384);
        models[1]->setLimits(7, 768, 8192);
        // Increment 32 against a maximum total of 256 makes this model rescale often: from 5,
        // eight symbols already bring 5 + 8 * 32 = 261.
        models[2]->setLimits(32, 16384, 256);
        return models;
    };
    std::vector<uint32_t> finalCounts;
    auto bytes = rangeEncode([&](RangeCoder& c) {
        auto models = makeModels(&c);
        for (auto& s : steps) {
            if (s.newSize) models[s.model]->setSize(s.newSize);
            models[s.model]->encode(s.symbol);
        }
        finalCounts = activeCounts(*models[1]);
    });
    rangeDecodeExactly(bytes, [&](RangeCoder& c) {
        auto models = makeModels(&c);
        for (auto& s : steps) {
            // The resize must happen at the same step as in the encoder; a different total would
            // misread this symbol and those after it.
            if (s.newSize) models[s.model]->setSize(s.newSize);
            ASSERT_EQ(models[s.model]->decode(), s.symbol);
        }
        EXPECT_EQ(activeCounts(*models[1]), finalCounts);
    });
}

// Hands out scripted targets (any value below the total, as damaged input
// can give) and records the intervals it is told to take.
struct ScriptedCoder final : EntropyCoder {
    explicit ScriptedCoder(uint32_t seed) : rng(seed) {}
    uint32_t maxTotal() override { return 16384; }
    void flush() override {}
    void startEncoding(DataPipe&) override {}
    void startDecoding(DataPipe&) override {}
    uint32_t decodeTarget(uint32_t total) override {
        // Mostly targets in the lower part, where the common symbols lie.
        const uint32_t r = rng();
        // total / 3 + 1 does not exceed a total of 1 or more, so both branches stay below it: for
        // total 9 the common branch gives 0 to 3.
        return (r & 3) == 0 ? r % total : (r >> 2) % (total / 3 + 1);
    }
    void decodeUpdate(uint32_t c, uint32_t f, uint32_t t) override { calls.push_back({c, f, t}); }
    void encode(uint32_t, uint32_t, uint32_t) override {}
    std::mt19937 rng;
    std::vector<Call> calls;
};

TEST(GroupedDecoder, SameSymbolsAndUpdatesAsTheModelsOwnDecode) {
    struct Case {
        // Cases with low limits force rescales on the way: in {300, 5, 300, 16384} a symbol passes
        // its limit after 60 hits, at 1 + 60 * 5 = 301.
        uint32_t size, increment, maxFrequency, maxTotal;
    } cases[] = {
        {17, 1, 16384, 16384},  {32, 24, 1024, 4096}, {33, 1, 16384, 16384}, {69, 1, 16384, 16384},
        {220, 1, 16384, 16384}, {220, 32, 512, 2048}, {257, 1, 16384, 16384}, {300, 5, 300, 16384},
    };
    for (const Case& c : cases) {
        // Equal seeds make both coders hand out the same targets as long as both models ask with
        // the same totals, so a count that drifts shows up in the symbols or the recorded calls.
        ScriptedCoder walking(c.size), grouped(c.size);
        AdaptiveModel a(&walking, c.size), b(&grouped, c.size);
        a.setLimits(c.increment, c.maxFrequency, c.maxTotal);
        b.setLimits(c.increment, c.maxFrequency, c.maxTotal);
        // The decoder updates b itself, which is why b's counts and total can be compared with a's
        // at the end.
        GroupedDecoder decoder(b);
        for (int i = 0; i < 40000; ++i) {
            ASSERT_EQ(decoder.decode(), a.decode()) << c.size << " step " << i;
        }
        EXPECT_EQ(grouped.calls, walking.calls) << c.size;
        EXPECT_EQ(activeCounts(b), activeCounts(a)) << c.size;
        EXPECT_EQ(b.total, a.total) << c.size;
    }
}

// decodeString through a RangeCoder over a BufferIO against the model's own
// decode over the same kind of stream: the same strings, coder state,
// stream position and status and model state, on coded strings (longer
// than one buffer, cut at `most` now and then) and on damaged bytes.
TEST(GroupedDecoder, BufferedStringsMatchTheModelsOwnDecode) {
    struct Case {
        uint32_t size, increment, maxFrequency, maxTotal;
    } cases[] = {{69, 1, 16384, 16384}, {220, 1, 16384, 16384}, {32, 24, 1024, 4096}, {300, 1, 16384, 16384}};
    for (const Case& c : cases) {
        std::mt19937 rng(c.size);
        std::vector<uint32_t> symbols;
        // About one symbol in nine is 0, the end of a string. That makes some 2700 strings for
        // 4000 rounds, so later rounds read past the coded data, where both decoders must still
        // agree.
        for (int i = 0; i < 24000; ++i)
            symbols.push_back(rng() % 9 == 0 ? 0 : (rng() % 4 == 0 ? rng() % c.size : 1 + rng() % 20));
        const std::vector<uint8_t> coded = rangeEncode([&](RangeCoder& coder) {
            AdaptiveModel m(&coder, c.size);
            m.setLimits(c.increment, c.maxFrequency, c.maxTotal);
            for (uint32_t s : symbols) m.encode(s);
        });
        std::vector<uint8_t> damaged(coded.size() / 2);
        const std::vector<uint8_t>* inputs[] = {&coded, &damaged};
        for (auto& b : damaged) b = static_cast<uint8_t>(rng() % 5 == 0 ? 0xFF : rng());
        for (const std::vector<uint8_t>* bytes : inputs) {
            auto* ownIn = new MemIO(0);
            auto* groupedIn = new MemIO(0);
            ownIn->attach(bytes->data(), bytes->size());
            groupedIn->attach(bytes->data(), bytes->size());
            BufferIO ownStream(4096, ownIn, 0), groupedStream(4096, groupedIn, 0);
            RangeCoder own, grouped;
            own.startDecoding(ownStream);
            grouped.startDecoding(groupedStream);
            AdaptiveModel a(&own, c.size), b(&grouped, c.size);
            a.setLimits(c.increment, c.maxFrequency, c.maxTotal);
            b.setLimits(c.increment, c.maxFrequency, c.maxTotal);
            GroupedDecoder decoder(b);
            for (int round = 0; round < 4000; ++round) {
                // About one round in sixteen caps the string at 1 to 3 bytes, and the next round
                // picks up whatever is left of it. 512 is also the size of got, so a full-length
                // string still fits.
                const uint32_t most = rng() % 16 == 0 ? 1 + rng() % 3 : 512;
                std::vector<uint8_t> expected;
                while (expected.size() < most) {
                    const uint32_t s = a.decode();
                    // The check comes before narrowing to a byte: with 300 symbols, 256 is stored
                    // as byte 0 but does not end the string. A string cut at most leaves its 0
                    // unread.
                    if (s == 0) break;
                    expected.push_back(static_cast<uint8_t>(s));
                }
                uint8_t got[512];
                const uint32_t length = decoder.decodeString(got, most);
                ASSERT_EQ(std::vector<uint8_t>(got, got + length), expected) << c.size << " round " << round;
            }
            // Equal strings are not enough: the coder's fields and the stream position have to
            // match too, so that plain decoding could carry on from the same point.
            EXPECT_EQ(grouped.errorFlag, own.errorFlag) << c.size;
            EXPECT_EQ(grouped.low, own.low) << c.size;
            EXPECT_EQ(grouped.range, own.range) << c.size;
            EXPECT_EQ(grouped.code, own.code) << c.size;
            EXPECT_EQ(groupedStream.tell(0), ownStream.tell(0)) << c.size;
            EXPECT_EQ(groupedStream.status(), ownStream.status()) << c.size;
            EXPECT_EQ(activeCounts(b), activeCounts(a)) << c.size;
            EXPECT_EQ(b.total, a.total) << c.size;
        }
    }
}

TEST(AdaptiveModel, DamagedInputNeverDecodesOutOfRange) {
    std::mt19937 rng(17);
    bool sawError = false;
    for (int round = 0; round < 100; ++round) {
        std::vector<uint8_t> bytes(1 + rng() % 200);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
        MemIO in(0);
        in.attach(bytes.data(), bytes.size());
        RangeCoder c;
        c.startDecoding(in);
        AdaptiveModel small(&c, 3), wide(&c, 40);
        // Seven hits on one symbol make 1 + 7 * 30 = 211, over the limit of 200, so this model
        // keeps rescaling while it decodes garbage.
        small.setLimits(30, 200, 300);
        for (int i = 0; i < 500; ++i) {
            ASSERT_LT(small.decode(), 3u);
            ASSERT_LT(wide.decode(), 40u);
            // wide has 40 symbols, so damaged data can yield classes 32 to 39, which no 32-bit
            // value has. The bound is computed in 64 bits as 2^32; in 32 bits it would wrap to 0.
            ASSERT_LT(decodeNumber(wide), 0xFFFFFFFFu + uint64_t{1});
        }
        EXPECT_LE(in.tell(0), bytes.size());
        sawError |= c.errorFlag != 0;
    }
    // A single damaged input may decode without a complaint, so the flag is asked for over all
    // rounds together.
    EXPECT_TRUE(sawError);
}

}  // namespace
