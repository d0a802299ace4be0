// The x86 branch converter and the table transforms: known conversions,
// their limits, round trips and damaged input.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "models/Table.h"
#include "models/X86.h"
#include "segment/segment_harness.h"

namespace {

using segtest::put32;
using segtest::randomBytes;

uint32_t get32(const std::vector<uint8_t>& v, size_t at) {
    return uint32_t{v[at]} | uint32_t{v[at + 1]} << 8 | uint32_t{v[at + 2]} << 16 | uint32_t{v[at + 3]} << 24;
}

TEST(X86Converter, CallDisplacementsBecomeTargets) {
    std::vector<uint8_t> code(1024, 0x90);
    code[0x100] = 0xE8;
    put32(code, 0x101, 0x10);  // call +0x10: target 0x115
    code[0x200] = 0xE9;
    put32(code, 0x201, 0xFFFFFF00u);  // jmp -0x100: target 0x105
    code[0x300] = 0xE8;
    put32(code, 0x301, 0x12345678);  // top byte neither 00 nor FF: not a call
    const std::vector<uint8_t> original = code;
    X86::encode(code.data(), static_cast<uint32_t>(code.size()));
    EXPECT_EQ(get32(code, 0x101), 0x115u);
    EXPECT_EQ(get32(code, 0x201), 0x105u);
    EXPECT_EQ(get32(code, 0x301), 0x12345678u);
    X86::decode(code.data(), static_cast<uint32_t>(code.size()));
    EXPECT_EQ(code, original);
}

// An E8 two bytes after one that was not converted: the mask shifts the
// earlier opcode into view, and the target whose second byte turns into 0xFF
// is XORed and converted once more, so that byte stays unlike a top byte.
TEST(X86Converter, MaskedCallIsConvertedAgain) {
    std::vector<uint8_t> code(1024, 0x90);
    code[0x100] = 0xE8;  // its fourth byte (0x104) is 0xFE: not a call
    code[0x102] = 0xE8;
    put32(code, 0x103, 0x0000FE00);  // + 0x107 = 0xFF07; ^ 0xFFFF + 0x107 = 0x1FF
    const std::vector<uint8_t> original = code;
    X86::encode(code.data(), 1024);
    EXPECT_EQ(get32(code, 0x103), 0x1FFu);
    EXPECT_EQ(code[0x100], 0xE8);
    X86::decode(code.data(), 1024);
    EXPECT_EQ(code, original);
}

TEST(X86Converter, LimitsOfTheConvertedRange) {
    // 511 bytes are never touched.
    std::vector<uint8_t> small(511, 0xE8);
    const std::vector<uint8_t> smallCopy = small;
    X86::encode(small.data(), 511);
    EXPECT_EQ(small, smallCopy);

    // An E8 at n - 7 is converted, one at n - 6 is not.
    for (uint32_t back : {7u, 6u}) {
        std::vector<uint8_t> code(600, 0x90);
        const uint32_t at = 600 - back;
        code[at] = 0xE8;
        put32(code, at + 1, 0);
        X86::encode(code.data(), 600);
        EXPECT_EQ(get32(code, at + 1), back == 7 ? at + 5 : 0u) << "E8 at n - " << back;
    }
}

TEST(X86Converter, RoundTripsCodeAndNoise) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        for (std::vector<uint8_t> data : {segtest::syntheticCode(70000, seed, true), randomBytes(5000 + seed, seed),
                                          std::vector<uint8_t>(3000, 0xE8), std::vector<uint8_t>(3001, 0xFF)}) {
            // Plant E8/E9 runs at short distances, the cases the mask handles.
            for (size_t i = 100; i + 8 < data.size(); i += 997) data[i] = data[i + 2] = 0xE8;
            const std::vector<uint8_t> original = data;
            X86::encode(data.data(), static_cast<uint32_t>(data.size()));
            X86::decode(data.data(), static_cast<uint32_t>(data.size()));
            EXPECT_EQ(data, original) << "seed " << seed << " size " << data.size();
        }
    }
}

TEST(ColumnTransposition, ColumnsLastFirstAndBack) {
    std::vector<uint8_t> in(7);
    std::iota(in.begin(), in.end(), uint8_t{0});
    std::vector<uint8_t> out(7);
    Table::transpose(in.data(), out.data(), 7, 3);
    EXPECT_EQ(out, (std::vector<uint8_t>{2, 5, 1, 4, 0, 3, 6}));

    for (uint32_t stride : {0u, 1u, 2u, 13u, 216u, 255u}) {
        for (uint32_t n : {0u, 1u, 100u, 4097u}) {
            std::vector<uint8_t> data = randomBytes(n, stride + n);
            std::vector<uint8_t> t(n), back(n);
            Table::transpose(data.data(), t.data(), n, stride);
            if (stride < 2) {
                EXPECT_EQ(t, data);
            }
            Table::untranspose(t.data(), back.data(), n, stride);
            EXPECT_EQ(back, data) << "stride " << stride << " n " << n;
        }
    }
}

TEST(RunLengthCode, KnownCodes) {
    struct Case {
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
    };
    std::vector<uint8_t> run300(300, 'a');
    run300.push_back('b');
    const Case cases[] = {
        {{'a', 'b', 'c'}, {'a', 'b', 'c'}},
        {{'a', 'a', 'b'}, {'a', 'a', 'a', 'b'}},       // pair, 0 more
        {{'a', 'a', 'a', 'b'}, {'a', 'a', 'b', 'b'}},  // pair, 1 more: 'a' + 1
        {run300, {'a', 'a', 'a' + 42, 'a', 'b'}},      // 298 more: 42 and one copy
        {{'z', 'z'}, {'z', 'z', 'z'}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(400);
        const uint32_t n = Table::encodeRuns(c.in.data(), static_cast<uint32_t>(c.in.size()), out.data(), 400);
        ASSERT_EQ(n, c.out.size());
        EXPECT_TRUE(std::equal(c.out.begin(), c.out.end(), out.begin()));
        std::vector<uint8_t> back(c.in.size());
        EXPECT_EQ(Table::decodeRuns(out.data(), n, back.data(), static_cast<uint32_t>(back.size())),
                  static_cast<int32_t>(c.in.size()));
        EXPECT_EQ(back, c.in);
    }
    // The code fails when it would reach the limit minus 3.
    const uint8_t abc[6] = {1, 2, 3, 4, 5, 6};
    uint8_t room[16];
    EXPECT_EQ(Table::encodeRuns(abc, 6, room, 10), 6u);
    EXPECT_EQ(Table::encodeRuns(abc, 6, room, 9), 0u);
}

TEST(RunLengthCode, DecoderStaysInItsRoom) {
    const std::vector<uint8_t> longRun = {7, 7, 6, 7, 7, 7};  // 255 + 3 * 256 more
    std::vector<uint8_t> out(2000);
    EXPECT_EQ(Table::decodeRuns(longRun.data(), 6, out.data(), 2000), 2 + 255 + 768);
    EXPECT_EQ(Table::decodeRuns(longRun.data(), 6, out.data(), 1024), -1);
    const std::vector<uint8_t> pairAtEnd = {1, 2, 2};
    EXPECT_EQ(Table::decodeRuns(pairAtEnd.data(), 3, out.data(), 2000), -1);
    for (uint32_t seed = 0; seed < 200; ++seed) {
        std::vector<uint8_t> noise = randomBytes(64 + seed, seed);
        for (size_t i = 0; i < noise.size(); i += 3) noise[i] = noise[i + 1 < noise.size() ? i + 1 : i];
        std::vector<uint8_t> small(300);
        const int32_t r = Table::decodeRuns(noise.data(), static_cast<uint32_t>(noise.size()), small.data(), 300);
        EXPECT_LE(r, 300);
    }
}

// A table of 40-byte records whose runs of zeros the run-length code takes.
std::vector<uint8_t> layoutTable(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n, 0);
    for (size_t i = 0; i < n; i += 40) {
        v[i] = static_cast<uint8_t>(i / 40);
        v[i + 1 < n ? i + 1 : i] = static_cast<uint8_t>(rng() % 3);
        if (i + 20 < n) v[i + 20] = static_cast<uint8_t>(rng());
    }
    return v;
}

// The prepared bytes are differences at distance 8 over 36..1859 and at
// distance 13 over 2316..2651 and from 5712 on; everything else is kept.
// Each range counts on its own, so its first distance bytes (36..43,
// 2316..2328, 5712..5724) stay unchanged.
TEST(TableLayout, DifferenceRangesBeforeTheRunLengthCode) {
    const uint32_t n = 12000;
    std::vector<uint8_t> data = randomBytes(n, 77);
    for (uint32_t k = 9000; k < 9100; ++k) data[k] = data[k - 13];  // a run of zero differences
    std::vector<uint8_t> coded(n), work(n);
    const uint32_t c = Table::encodeLayout(data.data(), n, coded.data(), work.data());
    ASSERT_NE(c, 0u);
    std::vector<uint8_t> prepared(n);
    ASSERT_EQ(Table::decodeRuns(coded.data(), c, prepared.data(), n), static_cast<int32_t>(n));
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t distance = 0;
        if (k >= 36 + 8 && k <= 1859) distance = 8;
        if ((k >= 2316 + 13 && k <= 2651) || k >= 5712 + 13) distance = 13;
        const uint8_t expected = static_cast<uint8_t>(data[k] - (distance ? data[k - distance] : 0));
        ASSERT_EQ(prepared[k], expected) << "byte " << k;
    }
}

TEST(TableLayout, RoundTripsAndRejectsShortCodes) {
    for (uint32_t n : {8193u, 20000u, 100000u, 300001u}) {
        const std::vector<uint8_t> data = layoutTable(n, n);
        std::vector<uint8_t> coded(n), work(n), back(n), work2(n);
        const uint32_t c = Table::encodeLayout(data.data(), n, coded.data(), work.data());
        if (n >= 100000) {
            ASSERT_NE(c, 0u) << n;
        }
        if (c == 0) continue;
        ASSERT_GE(c, Table::LayoutMinCoded);
        ASSERT_LT(c, n - 3);
        EXPECT_EQ(Table::decodeLayout(coded.data(), c, back.data(), n, work2.data()), static_cast<int32_t>(n));
        EXPECT_EQ(back, data);
        // Damaged codes stay within the room they are given.
        for (uint32_t seed = 0; seed < 20; ++seed) {
            std::vector<uint8_t> damaged(coded.begin(), coded.begin() + c);
            damaged[(seed * 7919) % c] ^= static_cast<uint8_t>(1 + seed);
            EXPECT_LE(Table::decodeLayout(damaged.data(), c, back.data(), n, work2.data()), static_cast<int32_t>(n));
        }
    }
    // A code shorter than 8193 bytes would decode as a transposition: the
    // transform declines it. Incompressible data and short segments are
    // declined too.
    const std::vector<uint8_t> zeros(30000, 0);
    const std::vector<uint8_t> noise = randomBytes(50000, 5);
    std::vector<uint8_t> coded(50000), work(50000);
    EXPECT_EQ(Table::encodeLayout(zeros.data(), 30000, coded.data(), work.data()), 0u);
    EXPECT_EQ(Table::encodeLayout(noise.data(), 50000, coded.data(), work.data()), 0u);
    EXPECT_EQ(Table::encodeLayout(noise.data(), 8192, coded.data(), work.data()), 0u);
}

}  // namespace
