// Long-match filter: coded form, round trips of single passes and of the
// whole multi-pass stage, and damaged input.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "blockcoder/BlockLzp.h"
#include "common/corpus.h"
#include "common/random_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t SmallCapacity = 1u << 20;  // table of 2^20 entries

Bytes randomBytes(size_t n, uint32_t seed, uint8_t avoid = 0x02) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) {
        do {
            b = static_cast<uint8_t>(rng() >> 24);
        } while (b == avoid);
    }
    return v;
}

using kyttest::corpusFile;
using kyttest::periodic;

void append(Bytes& to, const Bytes& what) { to.insert(to.end(), what.begin(), what.end()); }

// One default pass; empty result when the filter declined.
Bytes encodeOnce(BlockLzp& lzp, const Bytes& in, uint32_t limit) {
    Bytes out(in.size() + 8);
    const uint32_t size = lzp.encode(in.data(), out.data(), static_cast<uint32_t>(in.size()), limit);
    out.resize(size);
    return out;
}

// Decodes into a buffer of exactly `room` bytes so that any overrun is seen
// by the address sanitizer.
int32_t decodeInto(BlockLzp& lzp, const Bytes& coded, Bytes& out, uint32_t room) {
    out.assign(room, 0);
    const int32_t size = lzp.decode(coded.data(), out.data(), static_cast<uint32_t>(coded.size()), room);
    if (size >= 0) out.resize(static_cast<size_t>(size));
    return size;
}

void expectSinglePassRoundTrip(const Bytes& in, const char* what) {
    BlockLzp lzp(SmallCapacity, nullptr, 0);
    Bytes coded = encodeOnce(lzp, in, static_cast<uint32_t>(in.size()));
    if (coded.empty()) return;  // declined: the stage keeps the block
    Bytes back;
    ASSERT_EQ(decodeInto(lzp, coded, back, static_cast<uint32_t>(in.size())), static_cast<int32_t>(in.size()))
        << what;
    EXPECT_TRUE(back == in) << what;
}

// Runs the whole stage and its inverse through two buffers of capacity +
// slack bytes each.
struct Stage {
    explicit Stage(uint32_t cap) : capacity(cap), lzp(cap, nullptr, 0), one(cap + 4160), two(cap + 4160) {}

    uint32_t filter(const Bytes& in) {
        std::memcpy(one.data(), in.data(), in.size());
        data = one.data();
        spare = two.data();
        n = static_cast<uint32_t>(in.size());
        lzp.filterBlock(data, spare, n, type, extra);
        return n;
    }
    bool unfilter() { return lzp.unfilterBlock(data, spare, n, type, extra, capacity); }
    Bytes current() const { return Bytes(data, data + n); }

    uint32_t capacity;
    BlockLzp lzp;
    Bytes one, two;
    uint8_t* data = nullptr;
    uint8_t* spare = nullptr;
    uint32_t n = 0, type = 0, extra = 0;
};

void expectStageRoundTrip(const Bytes& in, const char* what, uint32_t expectType = 99) {
    Stage stage(static_cast<uint32_t>(std::max<size_t>(in.size(), 1048512)));
    stage.filter(in);
    if (expectType != 99) {
        EXPECT_EQ(stage.type, expectType) << what;
    }
    if (stage.type == 0) {
        EXPECT_EQ(stage.n, in.size()) << what;
    }
    ASSERT_TRUE(stage.unfilter()) << what;
    EXPECT_TRUE(stage.current() == in) << what;
}

// Appends the four context bytes before block[from] and `words` words from
// there: a repeat the filter predicts when nothing else took that context.
void appendRepeat(Bytes& block, size_t from, uint32_t words) {
    Bytes copy(block.begin() + static_cast<std::ptrdiff_t>(from - 4),
               block.begin() + static_cast<std::ptrdiff_t>(from + 4 * words));
    append(block, copy);
}

// 600 random bytes (no 0x02) and a 100-word repeat of offset 200: coded as
// 604 literals and 0x02 0xC5 0x56, so that the block shrinks enough for the
// filter to succeed. Everything after it moves 397 bytes down in the output.
constexpr size_t ShrinkerEnd = 1004;
constexpr size_t ShrinkerSaving = 397;
Bytes shrinkerBlock(uint32_t seed) {
    Bytes block = randomBytes(600, seed);
    appendRepeat(block, 200, 100);
    return block;
}

// A block with a repeat of `words` words of offset 100 after the shrinker,
// ended by a differing byte and 200 random bytes.
Bytes blockWithRepeat(uint32_t words, uint32_t seed = 1) {
    Bytes block = shrinkerBlock(seed);
    if (words > 100) append(block, randomBytes(4 * words, seed + 2));
    appendRepeat(block, 100, words);
    Bytes tail = randomBytes(200, seed + 1);
    tail[0] = static_cast<uint8_t>(block[100 + 4 * words] ^ 0x55);
    append(block, tail);
    return block;
}

// Offset in the output of the repeat's escape: behind the context bytes.
size_t repeatOutputOffset(const Bytes& block, uint32_t words) {
    return block.size() - 200 - 4 * words - ShrinkerSaving;
}

TEST(BlockLzpCodedForm, MatchOfExactlyMinWordsIsCodedAndOneLessStaysLiteral) {
    struct Case {
        uint32_t words;
        bool coded;
    } cases[] = {{15, true}, {14, false}, {16, true}};
    for (const Case& c : cases) {
        const Bytes block = blockWithRepeat(c.words);
        const size_t at = repeatOutputOffset(block, c.words);
        BlockLzp lzp(SmallCapacity, nullptr, 0);
        Bytes coded = encodeOnce(lzp, block, static_cast<uint32_t>(block.size()));
        ASSERT_FALSE(coded.empty());
        EXPECT_TRUE(std::equal(block.begin(), block.begin() + 604, coded.begin()));
        EXPECT_EQ(coded[604], 0x02);
        EXPECT_EQ(coded[606], 0x56);
        if (c.coded) {
            ASSERT_EQ(coded.size(), block.size() - ShrinkerSaving - 4 * c.words + 3) << c.words;
            EXPECT_EQ(coded[at], 0x02);
            EXPECT_EQ(coded[at + 1], 0xC5);
            EXPECT_EQ(coded[at + 2], c.words - 14);
        } else {
            ASSERT_EQ(coded.size(), block.size() - ShrinkerSaving) << c.words;
            EXPECT_TRUE(std::equal(coded.begin() + 607, coded.end(), block.begin() + ShrinkerEnd));
        }
        Bytes back;
        ASSERT_EQ(decodeInto(lzp, coded, back, static_cast<uint32_t>(block.size())),
                  static_cast<int32_t>(block.size()));
        EXPECT_TRUE(back == block);
    }
}

TEST(BlockLzpCodedForm, MatchNeedsOneWordOfRoomBeyondItsLength) {
    // The repeat runs to the end of the block: 16 words of room code a
    // 15-word match, 15 words of room code none.
    for (uint32_t room : {16u, 15u}) {
        Bytes block = shrinkerBlock(7);
        appendRepeat(block, 100, room);
        BlockLzp lzp(SmallCapacity, nullptr, 0);
        Bytes coded = encodeOnce(lzp, block, static_cast<uint32_t>(block.size()));
        const size_t at = ShrinkerEnd + 4 - ShrinkerSaving;
        if (room == 16) {
            ASSERT_EQ(coded.size(), block.size() - ShrinkerSaving - 60 + 3);
            EXPECT_EQ(coded[at], 0x02);
            EXPECT_EQ(coded[at + 2], 0x01);
        } else {
            ASSERT_EQ(coded.size(), block.size() - ShrinkerSaving);
            EXPECT_TRUE(std::equal(coded.begin() + 607, coded.end(), block.begin() + ShrinkerEnd));
        }
    }
}

TEST(BlockLzpCodedForm, LengthCodesUseOneTwoAndThreeBytes) {
    struct Case {
        uint32_t d;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0x7F, {0x7F}}, {0x80, {0x80, 0x02}}, {0x2FFF, {0xBF, 0xBF}}, {0x3000, {0xC0, 0xC0, 0x00}},
    };
    for (const Case& c : cases) {
        const uint32_t words = c.d + 14;
        const Bytes block = blockWithRepeat(words, c.d);
        const size_t at = repeatOutputOffset(block, words);
        BlockLzp lzp(SmallCapacity, nullptr, 0);
        Bytes coded = encodeOnce(lzp, block, static_cast<uint32_t>(block.size()));
        ASSERT_EQ(coded.size(), block.size() - ShrinkerSaving - 4 * words + 2 + c.bytes.size()) << c.d;
        EXPECT_EQ(coded[at], 0x02);
        EXPECT_EQ(coded[at + 1], 0xC5);
        EXPECT_TRUE(Bytes(coded.begin() + at + 2, coded.begin() + at + 2 + c.bytes.size()) == c.bytes) << c.d;
        Bytes back;
        ASSERT_EQ(decodeInto(lzp, coded, back, static_cast<uint32_t>(block.size())),
                  static_cast<int32_t>(block.size()));
        EXPECT_TRUE(back == block) << c.d;
    }
}

TEST(BlockLzpCodedForm, EscapePairInInputBecomesLiteralPair) {
    Bytes block = shrinkerBlock(3);
    append(block, randomBytes(400, 4));
    block[1200] = 0x02;
    block[1201] = 0xC5;
    // A final escape pair stays two plain bytes.
    block[1402] = 0x02;
    block[1403] = 0xC5;
    BlockLzp lzp(SmallCapacity, nullptr, 0);
    Bytes coded = encodeOnce(lzp, block, 5000);
    ASSERT_EQ(coded.size(), block.size() - ShrinkerSaving + 1);
    const size_t at = 1200 - ShrinkerSaving;
    EXPECT_EQ(coded[at], 0x02);
    EXPECT_EQ(coded[at + 1], 0xC5);
    EXPECT_EQ(coded[at + 2], 0x00);
    EXPECT_EQ(coded[coded.size() - 2], 0x02);
    EXPECT_EQ(coded[coded.size() - 1], 0xC5);
    Bytes back;
    ASSERT_EQ(decodeInto(lzp, coded, back, 1404), 1404);
    EXPECT_TRUE(back == block);
}

TEST(BlockLzpCodedForm, TooShortOrNotShrinkingInputIsDeclined) {
    BlockLzp lzp(SmallCapacity, nullptr, 0);
    // lag 66 + 8 x 15 + 4 = 190 bytes is the shortest input tried.
    Bytes tiny = periodic(189, 1, 1);
    EXPECT_TRUE(encodeOnce(lzp, tiny, 1000).empty());
    Bytes justEnough = periodic(190, 1, 1);
    EXPECT_FALSE(encodeOnce(lzp, justEnough, 1000).empty());
    // Random data cannot get below its own length.
    Bytes noise = kyttest::randomBytes(5000, 9);
    EXPECT_TRUE(encodeOnce(lzp, noise, 5000).empty());
}

TEST(BlockLzpCodedForm, PassWithEqualEscapeBytesDeclinesLoneEscapeBeforeMatch) {
    // With escape 0xA7A7 (extra pass 12) a literal 0xA7 followed by a match
    // would read back as an escape pair; the pass is declined instead.
    Bytes head = randomBytes(700, 11, 0xA7);
    head[103] = 0xA7;  // last context byte of the repeat
    Bytes block = head;
    block.insert(block.end(), head.begin() + 100, head.begin() + 104 + 4 * 40);
    append(block, randomBytes(300, 12, 0xA7));
    BlockLzp lzp(SmallCapacity, nullptr, 0);
    lzp.setEscape(0xA7A7);
    EXPECT_TRUE(encodeOnce(lzp, block, static_cast<uint32_t>(block.size())).empty());

    // Escape bytes elsewhere (pairs, triples, lone ones not before a match)
    // round trip.
    Bytes mixed = block;
    mixed[103] = 0x11;
    mixed[700 + 3] = 0x11;
    for (size_t i : {20u, 300u, 301u, 302u, 450u, 451u, 1100u}) mixed[i] = 0xA7;
    Bytes coded = encodeOnce(lzp, mixed, static_cast<uint32_t>(mixed.size()));
    ASSERT_FALSE(coded.empty());
    Bytes back;
    ASSERT_EQ(decodeInto(lzp, coded, back, static_cast<uint32_t>(mixed.size())),
              static_cast<int32_t>(mixed.size()));
    EXPECT_TRUE(back == mixed);
}

TEST(BlockLzpRoundTrip, SinglePassOnVariedData) {
    expectSinglePassRoundTrip(kyttest::randomBytes(100000, 1), "random");
    expectSinglePassRoundTrip(Bytes(100000, 0x41), "one byte");
    expectSinglePassRoundTrip(Bytes(100000, 0x02), "escape byte");
    for (uint32_t period = 2; period <= 17; ++period)
        expectSinglePassRoundTrip(periodic(20000 + period, period, period), "period");
    // Escape bytes everywhere.
    std::mt19937 rng(5);
    Bytes escapes(50000);
    for (auto& b : escapes) b = (rng() & 1) ? 0x02 : 0xC5;
    expectSinglePassRoundTrip(escapes, "escape alphabet");
    Bytes repeatedEscapes = escapes;
    append(repeatedEscapes, escapes);
    expectSinglePassRoundTrip(repeatedEscapes, "repeated escape alphabet");
}

TEST(BlockLzpRoundTrip, StageAtSizeThresholds) {
    // Below 3072 bytes the stage never filters.
    expectStageRoundTrip(Bytes(3071, 0), "3071", 0);
    expectStageRoundTrip(Bytes(3072, 0), "3072", 1);
    expectStageRoundTrip(kyttest::randomBytes(3072, 2), "3072 random", 0);
    // A block that cannot get below n - min(n >> 7, 4096) stays unfiltered:
    // 100000 random bytes plus a repeat that saves less than 781 bytes.
    Bytes small = kyttest::randomBytes(100000, 3);
    small.insert(small.begin() + 50000, small.begin() + 1000, small.begin() + 1700);
    expectStageRoundTrip(small, "small saving", 0);
    Bytes larger = kyttest::randomBytes(100000, 3);
    larger.insert(larger.begin() + 50000, larger.begin() + 1000, larger.begin() + 2000);
    expectStageRoundTrip(larger, "saving above limit", 1);
}

TEST(BlockLzpRoundTrip, StageOnCorpus) {
    Bytes all;
    for (const char* name : kyttest::CorpusNames) {
        Bytes file = corpusFile(name);
        ASSERT_FALSE(file.empty()) << name;
        expectStageRoundTrip(file, name);
        append(all, file);
    }
    expectStageRoundTrip(all, "concatenated corpus");
}

TEST(BlockLzpRoundTrip, RandomMegabyteRepeatedEightTimes) {
    Bytes unit = kyttest::randomBytes(1u << 20, 42);
    Bytes block;
    for (int i = 0; i < 8; ++i) append(block, unit);
    Stage stage(static_cast<uint32_t>(block.size()));
    stage.filter(block);
    EXPECT_EQ(stage.type, 1u);
    EXPECT_LT(stage.n, (1u << 20) + 100000);
    ASSERT_TRUE(stage.unfilter());
    EXPECT_TRUE(stage.current() == block);
}

// Perturbed copy of x: every 32nd byte changed, phase selects which.
Bytes perturbed(const Bytes& x, size_t phase) {
    Bytes y = x;
    for (size_t i = phase; i < y.size(); i += 32) y[i] ^= 0x5A;
    return y;
}

TEST(BlockLzpRoundTrip, ExtraPassesCatchRepeatsTheFirstPassMisses) {
    // Each repeat has two perturbed copies closer to it, so the first pass
    // (and pass 0 for X) predicts a copy that matches for under 60 bytes.
    // Z repeats 1.25 MiB later, with its decoys under 1 MiB away: pass 0
    // finds it. X repeats 2.5 MiB later, with decoys 1.25 and 1.75 MiB away:
    // pass 1 finds it. Pass 2 finds nothing, so e = 1.
    const size_t half = 1u << 19, quarter = 1u << 18;
    Bytes x = kyttest::randomBytes(half, 100), z = kyttest::randomBytes(quarter, 101);
    Bytes block;
    append(block, x);
    append(block, kyttest::randomBytes(quarter, 102));
    append(block, perturbed(x, 16));
    append(block, perturbed(x, 0));
    append(block, kyttest::randomBytes(half + quarter, 103));
    append(block, x);
    append(block, z);
    append(block, kyttest::randomBytes(half, 104));
    append(block, perturbed(z, 16));
    append(block, perturbed(z, 0));
    append(block, z);
    Bytes r = kyttest::randomBytes(16384, 105);
    append(block, r);
    append(block, r);

    Stage stage(static_cast<uint32_t>(block.size()));
    stage.filter(block);
    EXPECT_EQ(stage.type, 2u);
    EXPECT_EQ(stage.extra, 1u);
    EXPECT_LT(stage.n, block.size() - half - quarter);
    ASSERT_TRUE(stage.unfilter());
    EXPECT_TRUE(stage.current() == block);
}

TEST(BlockLzpRoundTrip, NoExtraPassForResultsOfTwoMegabytesOrLess) {
    // 2 MiB of data that the first pass shrinks only a little: t stays 1.
    Bytes block = kyttest::randomBytes(2u << 20, 7);
    std::memcpy(block.data() + block.size() - 20000, block.data() + 1000, 10000);
    Stage stage(static_cast<uint32_t>(block.size()));
    stage.filter(block);
    EXPECT_EQ(stage.type, 1u);
    EXPECT_LE(stage.n, 2u << 20);
    ASSERT_TRUE(stage.unfilter());
    EXPECT_TRUE(stage.current() == block);
}

TEST(BlockLzpDamage, CorruptedCodedDataFailsCleanly) {
    // Text with many matches and escape pairs.
    Bytes text = corpusFile("alice29.txt");
    text.resize(60000);
    Bytes block;
    for (int i = 0; i < 3; ++i) append(block, text);
    for (size_t i = 1000; i < block.size(); i += 997) {
        block[i] = 0x02;
        block[i + 1] = 0xC5;
    }
    BlockLzp lzp(SmallCapacity, nullptr, 0);
    const Bytes coded = encodeOnce(lzp, block, static_cast<uint32_t>(block.size()));
    ASSERT_FALSE(coded.empty());
    const uint32_t room = static_cast<uint32_t>(block.size());
    std::mt19937 rng(77);
    int failures = 0;
    for (int seed = 0; seed < 300; ++seed) {
        Bytes damaged = coded;
        const int kind = seed % 3;
        if (kind == 0) {
            for (int k = 0; k < 4; ++k) damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
        } else if (kind == 1) {
            // Plant escape sequences with long lengths.
            const size_t at = 70 + rng() % (damaged.size() - 80);
            damaged[at] = 0x02;
            damaged[at + 1] = 0xC5;
            damaged[at + 2] = static_cast<uint8_t>(0x80 + rng() % 128);
            damaged[at + 3] = static_cast<uint8_t>(rng());
            damaged[at + 4] = static_cast<uint8_t>(rng());
        } else {
            damaged.resize(70 + rng() % (damaged.size() - 70));
            damaged.push_back(0x02);
            damaged.push_back(0xC5);
            damaged.push_back(0xC3);
        }
        Bytes out;
        const int32_t size = decodeInto(lzp, damaged, out, room);
        if (size < 0) ++failures;
        EXPECT_LE(size, static_cast<int32_t>(room));
    }
    EXPECT_GT(failures, 0);
    // Junk from the start: a match before any prediction is damage.
    Bytes junk(200, 0);
    junk[70] = 0x02;
    junk[71] = 0xC5;
    junk[72] = 0x05;
    Bytes out;
    EXPECT_EQ(decodeInto(lzp, junk, out, 1000), -1);
}

TEST(BlockLzpDamage, StageRejectsBadParametersAndOverflow) {
    Bytes block = Bytes(100000, 0x33);
    Stage stage(1048512);
    stage.filter(block);
    ASSERT_EQ(stage.type, 1u);
    const uint32_t codedSize = stage.n;
    struct Case {
        uint32_t type, extra, maxOutput;
    } cases[] = {{3, 0, 1048512}, {1, 4, 1048512}, {2, 16, 1048512}, {1, 0, 99999}};
    for (const Case& c : cases) {
        Stage again(1048512);
        again.filter(block);
        again.type = c.type;
        again.extra = c.extra;
        EXPECT_FALSE(again.lzp.unfilterBlock(again.data, again.spare, again.n, c.type, c.extra, c.maxOutput))
            << c.type << " " << c.extra;
    }
    // A stage-2 claim on first-pass data decodes the escapes of other
    // passes; whatever comes out stays inside the buffers.
    stage.type = 2;
    stage.extra = 15;
    stage.n = codedSize;
    (void)stage.unfilter();
    EXPECT_LE(stage.n, stage.capacity);
}

TEST(BlockLzpTable, LentTableIsUsedWhenLargeEnough) {
    std::vector<int32_t> ranks(1048512 + 64);
    BlockLzp lent(1048512, ranks.data(), ranks.size());
    EXPECT_EQ(lent.tableEntries(), 1u << 20);
    Bytes block = periodic(50000, 1000, 3);
    Bytes out(block.size() + 8);
    ASSERT_GT(lent.encode(block.data(), out.data(), 50000, 50000), 0u);
    bool touched = false;
    for (int32_t v : ranks) touched |= v != 0;
    EXPECT_TRUE(touched);
    // 2^21 - 960 + 1024 just passes 2^21: a table of 2^21 entries does not
    // fit in capacity + 64 entries, so the filter uses its own.
    std::vector<int32_t> few((1u << 21) - 960 + 64, 0);
    BlockLzp own((1u << 21) - 960, few.data(), few.size());
    EXPECT_EQ(own.tableEntries(), 1u << 21);
    ASSERT_GT(own.encode(block.data(), out.data(), 50000, 50000), 0u);
    for (int32_t v : few) ASSERT_EQ(v, 0);
}

TEST(BlockLzpTable, LeftoversInTheLentTableDoNotChangeTheResult) {
    // The lent table is the ranks array, full of other stages' values. A
    // block far smaller than the table clears only the slots it can reach;
    // a larger one clears the whole table. In the period-2 block a leftover
    // 5 in any slot the filter reads would be taken as a perfect match.
    Bytes text = corpusFile("alice29.txt");
    Bytes twice = text;
    append(twice, text);
    struct Case {
        Bytes block;
        bool randomLeftovers;
    } cases[] = {{periodic(40000, 2, 4), false}, {periodic(300000, 2, 4), false}, {twice, true}};
    for (const Case& c : cases) {
        const Bytes& block = c.block;
        const uint32_t n = static_cast<uint32_t>(block.size());
        // Reference: a table in which every slot is unset.
        std::vector<int32_t> unset(1048512 + 64, -1);
        BlockLzp reference(1048512, unset.data(), unset.size());
        Bytes clean(block.size() + 8);
        const uint32_t size = reference.encode(block.data(), clean.data(), n, n);
        ASSERT_GT(size, 0u);
        clean.resize(size);

        std::vector<int32_t> ranks(1048512 + 64);
        std::mt19937 rng(8);
        auto scribble = [&] {
            for (auto& v : ranks) v = c.randomLeftovers ? static_cast<int32_t>(rng() % (n + 100)) : 5;
        };
        BlockLzp lent(1048512, ranks.data(), ranks.size());
        scribble();
        Bytes coded(block.size() + 8);
        ASSERT_EQ(lent.encode(block.data(), coded.data(), n, n), size);
        coded.resize(size);
        EXPECT_TRUE(coded == clean) << n;
        scribble();
        Bytes back;
        ASSERT_EQ(decodeInto(lent, coded, back, n), static_cast<int32_t>(n));
        EXPECT_TRUE(back == block) << n;
    }
}

TEST(BlockLzpTable, LeftoversDoNotChangeWhatDamagedInputGives) {
    // The decoder does not clear the table: a slot it has not written in
    // this pass must read as unset even where a leftover names an earlier
    // position that would match, including one whose four bytes hash to that
    // very slot. Damaged inputs plant matches at every kind of position;
    // results must equal those of a table with every slot unset. Cases: a
    // short pass, a long one, and one with more literal stretches than the
    // decoder keeps a record of (it clears the table after all).
    Bytes text = corpusFile("alice29.txt");
    text.resize(20000);
    Bytes shortBlock = text;
    append(shortBlock, text);
    Bytes longBlock = corpusFile("lcet10.txt");
    append(longBlock, Bytes(longBlock.begin(), longBlock.begin() + 200000));
    Bytes stretches;
    const Bytes unit = randomBytes(80, 11);
    for (uint32_t k = 0; k < 17000; ++k) {
        append(stretches, randomBytes(70, 1000 + k));
        append(stretches, unit);
    }
    // The damage goes after the point where the third case's record fills.
    struct Case {
        const Bytes* block;
        int seeds;
        double damageFrom;
    } cases[] = {{&shortBlock, 200, 0}, {&longBlock, 24, 0}, {&stretches, 8, 0.9}};
    std::vector<int32_t> unset(1048512 + 64, -1);
    std::vector<int32_t> ranks(1048512 + 64);
    BlockLzp reference(1048512, unset.data(), unset.size());
    BlockLzp lent(1048512, ranks.data(), ranks.size());
    const uint32_t mask = lent.tableEntries() - 1;
    for (const Case& c : cases) {
        const Bytes& block = *c.block;
        const uint32_t n = static_cast<uint32_t>(block.size());
        const Bytes coded = encodeOnce(reference, block, n);
        ASSERT_FALSE(coded.empty());
        std::mt19937 rng(5);
        int failures = 0;
        for (int seed = 0; seed < c.seeds; ++seed) {
            Bytes damaged = coded;
            const bool intact = seed % 4 == 3;
            if (!intact) {
                const size_t from = 70 + static_cast<size_t>(c.damageFrom * static_cast<double>(damaged.size()));
                const size_t at = from + rng() % (damaged.size() - 10 - from);
                damaged[at] = 0x02;
                damaged[at + 1] = 0xC5;
                damaged[at + 2] = static_cast<uint8_t>(1 + rng() % 0x7F);
            }
            if (seed % 2 == 0) {
                for (auto& v : ranks) v = static_cast<int32_t>(rng() % n);
            } else {
                // Every position of the block under the hash of its own
                // four bytes, as the encoder's lookups would find it.
                for (auto& v : ranks) v = -1;
                for (uint32_t p = 4; p < n; ++p) {
                    uint32_t w;
                    std::memcpy(&w, block.data() + p - 4, 4);
                    ranks[((w >> 19) ^ w) & mask] = static_cast<int32_t>(p);
                }
            }
            Bytes expected, got;
            std::fill(unset.begin(), unset.end(), -1);
            const int32_t size = decodeInto(reference, damaged, expected, n + 4096);
            ASSERT_EQ(decodeInto(lent, damaged, got, n + 4096), size) << n << " " << seed;
            EXPECT_TRUE(got == expected) << n << " " << seed;
            if (intact) {
                EXPECT_TRUE(got == block) << n << " " << seed;
            }
            if (size < 0) ++failures;
        }
        // In the short pass most planted matches find no prediction.
        if (c.block == &shortBlock) {
            EXPECT_GT(failures, 0);
        }
    }
}

}  // namespace
