/*
 * Tests the range coder and the helpers that split larger values into coder calls. Encoding
 * narrows the coder by an interval of cumulative start, frequency and total; decoding asks
 * decodeTarget for a position within the same total and passes the interval holding it to
 * decodeUpdate before the next symbol. Both sides must therefore use the same totals in the same
 * order. The helpers are checked first by recording the calls they make and then by round trips
 * around the points where the split changes. Other cases feed bytes or arguments that break these
 * rules and look at the error flag and stream position.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "coding/RangeCoder.h"
#include "coding_helpers.h"
#include "stream/MemIO.h"

namespace {

using Call = RecordingCoder::Call;

// 0 counts as one bit long, the same as 1, so a value has at least one bit to code. This is why
// encodeClassed puts both into class 0.
TEST(BitLength, Boundaries) {
    EXPECT_EQ(bitLength(0), 1u);
    EXPECT_EQ(bitLength(1), 1u);
    EXPECT_EQ(bitLength(2), 2u);
    EXPECT_EQ(bitLength(3), 2u);
    EXPECT_EQ(bitLength(4), 3u);
    EXPECT_EQ(bitLength(0x7FFFFFFF), 31u);
    EXPECT_EQ(bitLength(0x80000000), 32u);
    EXPECT_EQ(bitLength(0xFFFFFFFF), 32u);
}

// flush writes four bytes even when nothing was coded; they are the 32-bit code the decoder starts
// from.
TEST(RangeCoder, EmptySequenceIsFourZeroBytes) {
    auto bytes = rangeEncode([](RangeCoder&) {});
    EXPECT_EQ(bytes, std::vector<uint8_t>(4, 0));
    RangeCoder coder;
    EXPECT_EQ(coder.maxTotal(), 16384u);
}

// An interval of 1 out of 1 leaves the range as wide as before, so 10000 of them add nothing to
// the four bytes from flush.
TEST(RangeCoder, CertainSymbolsProduceNoBytes) {
    auto bytes = rangeEncode([](RangeCoder& c) {
        for (int i = 0; i < 10000; ++i) c.encode(0, 1, 1);
    });
    EXPECT_EQ(bytes, std::vector<uint8_t>(4, 0));
    rangeDecodeExactly(bytes, [](RangeCoder& c) {
        for (int i = 0; i < 10000; ++i) {
            ASSERT_EQ(c.decodeTarget(1), 0u);
            c.decodeUpdate(0, 1, 1);
        }
    });
}

// Hand-derived outputs: plain stop, byte shifting, and the carry-less shrink
// of an interval that straddles a byte boundary (including low + range
// wrapping to zero).
TEST(RangeCoder, ExactBytes) {
    // Dividing 0xFFFFFFFF by the total gives the width of one unit. For total 2 that is
    // 0x7FFFFFFF, the lower end of the first case, which flush writes out. For 16384 it is
    // 0x3FFFF, and 16383 * 0x3FFFF = 0xFFFBC001 gives the bytes FF FB C0 01 of the third case. Its
    // leading byte was settled and shifted out before flush wrote four more, hence five bytes.
    struct Case {
        std::vector<Call> intervals;
        std::vector<uint8_t> expected;
    } cases[] = {
        {{{1, 1, 2}}, {0x7F, 0xFF, 0xFF, 0xFF}},
        {{{0, 1, 16384}}, {0, 0, 0, 0, 0}},
        {{{16383, 1, 16384}}, {0xFF, 0xFB, 0xC0, 0x01, 0x00}},
        {{{1, 1, 2}, {0, 1, 16384}, {0, 1, 16384}}, {0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
    };
    for (const auto& tc : cases) {
        auto bytes = rangeEncode([&](RangeCoder& c) {
            for (auto& i : tc.intervals) c.encode(i.cumulative, i.frequency, i.total);
        });
        EXPECT_EQ(bytes, tc.expected);
        rangeDecodeExactly(bytes, [&](RangeCoder& c) {
            for (auto& i : tc.intervals) {
                // The target may be any position inside the coded interval, not just its start, so
                // the test checks the bounds and then hands over the known interval.
                uint32_t t = c.decodeTarget(i.total);
                EXPECT_GE(t, i.cumulative);
                EXPECT_LT(t, i.cumulative + i.frequency);
                c.decodeUpdate(i.cumulative, i.frequency, i.total);
            }
        });
    }
}

std::vector<Call> randomIntervals(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    std::vector<Call> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t total;
        // Totals come in four shapes: any size, 16381 to 16384, 1 to 4, and powers of two up to
        // 16384.
        switch (rng() % 4) {
            case 0: total = 1 + rng() % 16384; break;
            case 1: total = 16384 - rng() % 4; break;
            case 2: total = 1 + rng() % 4; break;
            default: total = 1u << (rng() % 15); break;
        }
        // About a third of the intervals get frequency 1, the narrowest possible, which shrinks
        // the range fastest.
        uint32_t frequency = rng() % 3 == 0 ? 1 : 1 + rng() % total;
        // Subtracting the frequency first keeps cumulative + frequency within total. The + 1 also
        // avoids a modulo by 0 when the frequency equals the total.
        uint32_t cumulative = rng() % (total - frequency + 1);
        out.push_back({cumulative, frequency, total});
    }
    return out;
}

TEST(RangeCoder, RandomIntervalsRoundTripWithExactByteCount) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        auto intervals = randomIntervals(seed, 200000);
        auto bytes = rangeEncode([&](RangeCoder& c) {
            for (auto& i : intervals) c.encode(i.cumulative, i.frequency, i.total);
        });
        rangeDecodeExactly(bytes, [&](RangeCoder& c) {
            for (auto& i : intervals) {
                uint32_t t = c.decodeTarget(i.total);
                ASSERT_GE(t, i.cumulative);
                ASSERT_LT(t, i.cumulative + i.frequency);
                c.decodeUpdate(i.cumulative, i.frequency, i.total);
            }
        });
    }
}

TEST(RangeCoder, RestartsOnNewStreams) {
    RangeCoder coder;
    std::vector<uint8_t> first(64), second(64);
    MemIO out(1);
    out.attach(first.data(), first.size());
    coder.startEncoding(out);
    coder.encode(5, 3, 100);
    coder.flush();
    size_t firstLength = static_cast<size_t>(out.tell(0));
    // attach starts the stream at position 0 again, and startEncoding must clear the state left by
    // the first run; a leftover interval would change the second output.
    out.attach(second.data(), second.size());
    coder.startEncoding(out);
    coder.encode(5, 3, 100);
    coder.flush();
    EXPECT_EQ(out.tell(0), firstLength);
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + firstLength, second.begin()));
}

TEST(RangeCoder, InconsistentDataSetsErrorFlagAndClamps) {
    // code 0xFFFFFFFF over the full range lies beyond every target of a
    // total that does not divide the range.
    std::vector<uint8_t> bytes(16, 0xFF);
    MemIO in(0);
    in.attach(bytes.data(), bytes.size());
    RangeCoder coder;
    coder.startDecoding(in);
    EXPECT_EQ(coder.errorFlag, 0);
    // One unit is 0xFFFFFFFF / 3 = 0x55555555, and the code divided by it is 3, one past the
    // largest target. The answer is cut to 2, so a caller can still look it up in its counts.
    EXPECT_EQ(coder.decodeTarget(3), 2u);
    EXPECT_EQ(coder.errorFlag, 1);
    coder.decodeUpdate(2, 1, 3);
    EXPECT_EQ(coder.errorFlag, 1);  // never cleared again
}

TEST(RangeCoder, InvalidTotalsAreRejectedWithoutDividingByZero) {
    std::vector<uint8_t> bytes(16, 0x12);
    // 0 would become a divisor, and the other two exceed maxTotal. All three set the flag and
    // still return a bounded target: 0 for total 0, below 16384 for the others.
    for (uint32_t total : {0u, 16385u, 0xFFFFFFFFu}) {
        MemIO in(0);
        in.attach(bytes.data(), bytes.size());
        RangeCoder coder;
        coder.startDecoding(in);
        uint32_t t = coder.decodeTarget(total);
        EXPECT_EQ(coder.errorFlag, 1);
        EXPECT_LT(t, total == 0 ? 1u : 16384u);
    }
}

TEST(RangeCoder, EmptyIntervalIsRejectedWithoutStalling) {
    std::vector<uint8_t> bytes(64, 0);
    MemIO in(0);
    in.attach(bytes.data(), bytes.size());
    RangeCoder coder;
    coder.startDecoding(in);
    coder.decodeTarget(100);
    // Frequency 0 would shrink the range to zero, and shifting in bytes cannot widen a zero range,
    // so accepting it could read on without end. A position of at most 8 out of 64 shows that
    // reading stopped early.
    coder.decodeUpdate(0, 0, 100);
    EXPECT_EQ(coder.errorFlag, 1);
    EXPECT_LE(in.tell(0), 8u);
}

TEST(RangeCoder, ReadingPastTheEndIsReportedByTheStream) {
    std::vector<uint8_t> bytes{0x12, 0x34};
    MemIO in(0);
    in.attach(bytes.data(), bytes.size());
    RangeCoder coder;
    // Starting already asks for more than the two bytes there are. The shortage appears in the
    // stream's status, and the position stays at the end.
    coder.startDecoding(in);
    EXPECT_EQ(in.status(), DataPipe::StatusIoError);
    EXPECT_EQ(in.tell(0), 2u);
}

// ---- Coding utilities: how values split into coder calls ----

std::vector<Call> recorded(void (*code)(EntropyCoder&, uint32_t, uint32_t), uint32_t v, uint32_t n) {
    // The helpers passed in here share one signature. The last argument is an upper bound for
    // encodeLarge and encodeBelow but a class count for encodeClassed.
    RecordingCoder r;
    code(r, v, n);
    return r.calls;
}

// Up to n = 16384 one call is enough. Beyond that the low 13 bits form a piece of total 8192 and
// the top piece has total (n >> 13) + 1: 16384 below 16385 is 2 * 8192 + 0, with top total 3.
// Above n = 2^26 there are two low pieces and the top total is (n >> 26) + 1, which is 64 for
// 0xFFFFFFFF.
TEST(CodingUtilities, LargeSplitsAtPieceBoundaries) {
    EXPECT_EQ(recorded(encodeLarge, 16383, 16384), (std::vector<Call>{{16383, 1, 16384}}));
    EXPECT_EQ(recorded(encodeLarge, 16384, 16385),
              (std::vector<Call>{{2, 1, 3}, {0, 1, 8192}}));
    EXPECT_EQ(recorded(encodeLarge, (1u << 26) - 1, 1u << 26),
              (std::vector<Call>{{8191, 1, 8193}, {8191, 1, 8192}}));
    EXPECT_EQ(recorded(encodeLarge, 1u << 26, (1u << 26) + 1),
              (std::vector<Call>{{1, 1, 2}, {0, 1, 8192}, {0, 1, 8192}}));
    EXPECT_EQ(recorded(encodeLarge, 0xFFFFFFFE, 0xFFFFFFFF),
              (std::vector<Call>{{63, 1, 64}, {8191, 1, 8192}, {8190, 1, 8192}}));
}

// 13 has four bits: class 3 of 5, then 13 - 8 = 5 out of the 8 values in that class. Class 0 holds
// 0 and 1 and needs one bit, as class 1 does for 2 and 3.
TEST(CodingUtilities, ClassedCodesClassThenRemainingBits) {
    EXPECT_EQ(recorded(encodeClassed, 0, 5), (std::vector<Call>{{0, 1, 5}, {0, 1, 2}}));
    EXPECT_EQ(recorded(encodeClassed, 1, 5), (std::vector<Call>{{0, 1, 5}, {1, 1, 2}}));
    EXPECT_EQ(recorded(encodeClassed, 2, 5), (std::vector<Call>{{1, 1, 5}, {0, 1, 2}}));
    EXPECT_EQ(recorded(encodeClassed, 13, 5), (std::vector<Call>{{3, 1, 5}, {5, 1, 8}}));
    // Fewer than two classes: the value alone, in [0, 2^k).
    EXPECT_EQ(recorded(encodeClassed, 1, 1), (std::vector<Call>{{1, 1, 2}}));
    EXPECT_EQ(recorded(encodeClassed, 0, 0), (std::vector<Call>{{0, 1, 1}}));
    // Below uses k = bitLength(n - 1).
    EXPECT_EQ(recorded(encodeBelow, 6, 7), (std::vector<Call>{{2, 1, 3}, {2, 1, 4}}));
    EXPECT_EQ(recorded(encodeBelow, 1, 2), (std::vector<Call>{{1, 1, 2}}));
}

TEST(CodingUtilities, Word32AndBitsSplit) {
    RecordingCoder r;
    // A total of 2^32 is beyond the coder, so a word goes out high bits first in pieces of 10, 11
    // and 11 bits.
    encodeWord32(r, 0xDEADBEEF);
    EXPECT_EQ(r.calls, (std::vector<Call>{{0xDEADBEEFu >> 22, 1, 1024},
                                          {(0xDEADBEEFu >> 11) & 0x7FF, 1, 2048},
                                          {0xDEADBEEFu & 0x7FF, 1, 2048}}));
    r.calls.clear();
    const uint8_t bits[] = {0xA5, 0xC0};
    // Eleven bits are one whole byte and the top three bits of the next: 0xC0 starts with 110,
    // which is 6 of 8. Its lower five bits are not coded.
    encodeBits(r, bits, 11);
    EXPECT_EQ(r.calls, (std::vector<Call>{{0xA5, 1, 256}, {6, 1, 8}}));
}

// ---- Coding utilities: round trips at their boundaries ----

struct ValueCase {
    // v is the value. n is its exclusive upper bound, except in the classed list, where it is the
    // number of classes k.
    uint32_t v, n;
};

TEST(CodingUtilities, RoundTripAtBoundaries) {
    std::vector<ValueCase> uniform = {{0, 1}, {0, 2}, {1, 2}, {0, 16384}, {16383, 16384}, {4711, 9000}};
    std::vector<ValueCase> large = {{0, 1},
                                    {16383, 16384},
                                    {0, 16385},
                                    {16384, 16385},
                                    {8192, 16385},
                                    {(1u << 26) - 1, 1u << 26},
                                    {0, 1u << 26},
                                    {1u << 26, (1u << 26) + 1},
                                    {(1u << 26) - 1, (1u << 26) + 1},
                                    {0xFFFFFFFE, 0xFFFFFFFF},
                                    {0x80000000, 0xFFFFFFFF},
                                    {123456789, 0x80000000}};
    // With k classes the values below 2^k fit, so {3, 2} and {0xFFFFFFFF, 32} are the largest for
    // their k. The entries with k of 0 or 1 take the path without a class.
    std::vector<ValueCase> classed = {{0, 2},  {1, 2},  {2, 2},          {3, 2},          {0, 32},
                                      {1, 32}, {2, 32}, {0x80000000, 32}, {0xFFFFFFFF, 32}, {0, 1},
                                      {1, 1},  {0, 0},  {12345, 14}};
    std::vector<ValueCase> below = {{0, 1}, {0, 2}, {1, 2}, {6, 7}, {7, 8}, {8, 9}, {0xFFFFFFFE, 0xFFFFFFFF},
                                    {0x7FFFFFFF, 0x80000000}, {0x80000000, 0x80000001}};
    // Besides the extremes, these lie on both sides of bits 11 and 22, where encodeWord32 cuts the
    // word.
    std::vector<uint32_t> words = {0, 1, 0x3FFFFF, 0x400000, 0x7FF, 0x800, 0xFFFFFFFF, 0x80000000};

    auto bytes = rangeEncode([&](RangeCoder& c) {
        for (auto& x : uniform) encodeUniform(c, x.v, x.n);
        encodeBit(c, 0);
        encodeBit(c, 1);
        for (auto& x : large) encodeLarge(c, x.v, x.n);
        for (auto& x : classed) encodeClassed(c, x.v, x.n);
        for (auto& x : below) encodeBelow(c, x.v, x.n);
        for (auto w : words) encodeWord32(c, w);
    });
    rangeDecodeExactly(bytes, [&](RangeCoder& c) {
        // Nothing in the stream marks where a value begins, so these loops must run in the
        // encoding order and with the same bounds.
        for (auto& x : uniform) EXPECT_EQ(decodeUniform(c, x.n), x.v);
        EXPECT_EQ(decodeBit(c), 0u);
        EXPECT_EQ(decodeBit(c), 1u);
        for (auto& x : large) EXPECT_EQ(decodeLarge(c, x.n), x.v) << "n=" << x.n;
        for (auto& x : classed) EXPECT_EQ(decodeClassed(c, x.n), x.v) << "k=" << x.n;
        for (auto& x : below) EXPECT_EQ(decodeBelow(c, x.n), x.v) << "n=" << x.n;
        for (auto w : words) EXPECT_EQ(decodeWord32(c), w);
    });
}

TEST(CodingUtilities, BitStringsRoundTripWithZeroPadding) {
    std::mt19937 rng(7);
    std::vector<uint8_t> source(40);
    for (auto& b : source) b = static_cast<uint8_t>(rng());
    for (uint32_t nbits : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 320u}) {
        auto bytes = rangeEncode([&](RangeCoder& c) { encodeBits(c, source.data(), nbits); });
        // The filler 0xEE reveals stray writes. There is a 41st byte because 320 bits fill 40
        // bytes and the last check then looks at index 40.
        std::vector<uint8_t> decoded(41, 0xEE);
        rangeDecodeExactly(bytes, [&](RangeCoder& c) { decodeBits(c, decoded.data(), nbits); });
        for (uint32_t i = 0; i < nbits / 8; ++i) EXPECT_EQ(decoded[i], source[i]);
        if (nbits % 8) {
            // Mask of the bits in use in a partial last byte: for 9 bits, 0xFF00 >> 1 = 0x7F80,
            // narrowed to 0x80. The decoder must leave the other bits zero, whatever the byte held
            // before.
            uint8_t keep = static_cast<uint8_t>(0xFF00 >> (nbits % 8));
            EXPECT_EQ(decoded[nbits / 8], source[nbits / 8] & keep) << nbits;
        }
        EXPECT_EQ(decoded[(nbits + 7) / 8], 0xEE) << "wrote past the bit string";
    }
}

TEST(CodingUtilities, RandomValuesRoundTrip) {
    std::mt19937 rng(11);
    std::vector<ValueCase> values;
    for (int i = 0; i < 20000; ++i) {
        // The random shift varies the magnitude of n, so values of one, two and three pieces can
        // occur. A result of 0 is raised to 1, as no value lies below 0.
        uint32_t n = rng() >> (rng() % 32);
        if (n == 0) n = 1;
        // Scales a 32-bit random number to the range 0 to n - 1: the product shifted down by 32 is
        // below n, and for n = 1 it is 0. The 64-bit operand keeps the product from overflowing.
        values.push_back({static_cast<uint32_t>((uint64_t{rng()} * n) >> 32), n});
    }
    auto bytes = rangeEncode([&](RangeCoder& c) {
        for (auto& x : values) {
            encodeLarge(c, x.v, x.n);
            encodeBelow(c, x.v, x.n);
            encodeClassed(c, x.v, 32);
        }
    });
    rangeDecodeExactly(bytes, [&](RangeCoder& c) {
        for (auto& x : values) {
            ASSERT_EQ(decodeLarge(c, x.n), x.v);
            ASSERT_EQ(decodeBelow(c, x.n), x.v);
            ASSERT_EQ(decodeClassed(c, 32), x.v);
        }
    });
}

// Bytes that no encoder produced: every decoded value stays within its
// range and the stream is never read outside its bytes.
TEST(CodingUtilities, DamagedInputStaysInRange) {
    std::mt19937 rng(5);
    bool sawError = false;
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> bytes(1 + rng() % 64);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng() % 5 == 0 ? 0xFF : rng());
        MemIO in(0);
        in.attach(bytes.data(), bytes.size());
        RangeCoder c;
        c.startDecoding(in);
        for (int i = 0; i < 50; ++i) {
            // The modulo gives at most 0xFFFFFFFD, so n runs from 1 to 0xFFFFFFFE and the addition
            // cannot wrap to 0.
            uint32_t n = 1 + rng() % 0xFFFFFFFEu;
            ASSERT_LT(decodeLarge(c, n), n);
            ASSERT_LT(decodeBelow(c, n), n);
            uint32_t k = 2 + rng() % 31;
            uint64_t v = decodeClassed(c, k);
            // k reaches 32, where the bound 2^32 no longer fits 32 bits.
            ASSERT_LT(v, uint64_t{1} << k);
            ASSERT_LT(decodeUniform(c, 1 + rng() % 16384), 16384u);
        }
        EXPECT_LE(in.tell(0), bytes.size());
        sawError |= c.errorFlag != 0;
    }
    // Random bytes often decode to valid targets, so an error is not expected of each round, but
    // at least one of the 200 must set the flag.
    EXPECT_TRUE(sawError);
}

// The first piece's total is one larger than needed, so pieces an encoder of
// v < n never writes can give a value of n or more: decodeLarge clamps it
// and flags the data, decodeLargeUnclamped hands it on as decoded.
TEST(CodingUtilities, LargeValueBeyondItsRange) {
    const uint32_t n = 20000;  // pieces of totals (n >> 13) + 1 = 3 and 8192
    const std::vector<uint8_t> bytes = rangeEncode([](RangeCoder& c) {
        // The pair is written twice because the two decoding calls below consume one copy each.
        for (int i = 0; i < 2; ++i) {
            encodeUniform(c, 2, 3);
            encodeUniform(c, 8191, 8192);
        }
    });
    MemIO in(0);
    in.attach(bytes.data(), bytes.size());
    RangeCoder c;
    c.startDecoding(in);
    // 2 * 8192 + 8191 = 24575 lies above 20000, yet both pieces are valid for their own totals, so
    // the coder itself reports nothing. Comparing with n is what makes decodeLarge return 19999
    // and set the flag.
    EXPECT_EQ(decodeLargeUnclamped(c, n), 2u * 8192 + 8191);
    EXPECT_EQ(c.errorFlag, 0);
    EXPECT_EQ(decodeLarge(c, n), n - 1);
    EXPECT_EQ(c.errorFlag, 1);
}

}  // namespace
