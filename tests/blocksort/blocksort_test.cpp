// Block sort transform: rotation order against an independent reference,
// known answers, round trips, and damaged input to the inverse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "blockcoder/BlockSort.h"
#include "blockcoder/BlockSortDetail.h"
#include "common/corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reference rotation order by prefix doubling over cyclic ranks; rotations
// equal in all n bytes end with equal ranks and are ordered by start.
std::vector<int32_t> referenceRotations(const Bytes& b)
{
    const uint32_t n = static_cast<uint32_t>(b.size());
    std::vector<uint32_t> rank(b.begin(), b.end()), next(n);
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    for (uint64_t h = 1; h < n; h *= 2) {
        auto key = [&](int32_t i) {
            return std::pair<uint32_t, uint32_t>(rank[i], rank[(i + h) % n]);
        };
        std::sort(order.begin(), order.end(), [&](int32_t x, int32_t y) { return key(x) < key(y); });
        next[order[0]] = 0;
        for (uint32_t i = 1; i < n; ++i)
            next[order[i]] = next[order[i - 1]] + (key(order[i - 1]) < key(order[i]) ? 1 : 0);
        rank.swap(next);
    }
    std::sort(order.begin(), order.end(), [&](int32_t x, int32_t y) {
        return rank[x] != rank[y] ? rank[x] < rank[y] : x < y;
    });
    return order;
}

struct Forward {
    std::vector<int32_t> ranks;
    Bytes L;
    uint32_t p;
};

// Runs the forward transform on a buffer with the spare room behind the block
// and checks the block's bytes are intact afterwards.
Forward forward(const Bytes& data)
{
    const uint32_t n = static_cast<uint32_t>(data.size());
    Bytes block(data);
    block.resize(data.size() + BlockSortSpareBytes, 0xA5);
    std::vector<uint32_t> scratch(BlockSortScratchWords);
    Forward f;
    f.ranks.assign(n + 1, -7);
    sortRotations(block.data(), f.ranks.data(), n, scratch.data());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), block.begin())) << "block changed by the sort";
    f.L.assign(n, 0);
    f.p = transformOutput(block.data(), f.ranks.data(), f.L.data(), n);
    f.ranks.resize(n);
    return f;
}

Bytes inverse(const Bytes& L, uint32_t p)
{
    Bytes out(L.size());
    std::vector<uint32_t> T(L.size());
    EXPECT_EQ(inverseTransform(L.data(), static_cast<uint32_t>(L.size()), out.data(), T.data(), p), 0);
    return out;
}

void expectTransformRight(const Bytes& data, const std::string& what)
{
    Forward f = forward(data);
    if (data.size() >= 2) {
        ASSERT_EQ(f.ranks, referenceRotations(data)) << what << " n=" << data.size();
    }
    ASSERT_EQ(inverse(f.L, f.p), data) << what << " n=" << data.size();
}

Bytes randomBytes(size_t n, uint32_t seed, uint32_t alphabet = 256)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>(rng() % alphabet);
    return b;
}

Bytes periodic(size_t n, size_t period, uint32_t seed)
{
    Bytes unit = randomBytes(period, seed, 4);
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = unit[i % period];
    return b;
}

Bytes fromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(BlockSortKnownAnswers, BananaAbabAndTinyBlocks)
{
    Forward banana = forward(fromString("banana"));
    EXPECT_EQ(std::string(banana.L.begin(), banana.L.end()), "nnbaaa");
    EXPECT_EQ(banana.p, 3u);
    EXPECT_EQ(banana.ranks, (std::vector<int32_t>{5, 3, 1, 0, 4, 2}));
    EXPECT_EQ(inverse(banana.L, 3), fromString("banana"));

    Forward abab = forward(fromString("abab"));
    EXPECT_EQ(std::string(abab.L.begin(), abab.L.end()), "bbaa");
    EXPECT_EQ(abab.p, 0u);
    EXPECT_EQ(abab.ranks, (std::vector<int32_t>{0, 2, 1, 3}));
    EXPECT_EQ(inverse(abab.L, 0), fromString("abab"));
    EXPECT_EQ(inverse(abab.L, 1), fromString("abab"));

    Forward one = forward(fromString("x"));
    EXPECT_EQ(one.L, fromString("x"));
    EXPECT_EQ(one.p, 0u);
    EXPECT_EQ(one.ranks, std::vector<int32_t>{0});

    Forward none = forward({});
    EXPECT_EQ(none.p, 0u);
    EXPECT_EQ(inverseTransform(nullptr, 0, nullptr, nullptr, 0), 0);
}

TEST(BlockSortKnownAnswers, RepeatedByteKeepsBlockAndAnyPrimaryDecodes)
{
    for (uint32_t n : {2u, 3u, 4097u, 40000u}) {
        Bytes block(n, 0x5A);
        Forward f = forward(block);
        EXPECT_EQ(f.L, block);
        EXPECT_EQ(f.p, 0u);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(f.ranks[i], static_cast<int32_t>(i));
        for (uint32_t p : {0u, 1u, n / 2, n - 1}) EXPECT_EQ(inverse(f.L, p), block);
    }
}

// The reference itself is checked against plain comparisons of rotations.
TEST(BlockSortReference, AgreesWithDirectRotationCompare)
{
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        Bytes b = seed % 3 == 0 ? periodic(12 + seed, 1 + seed % 5, seed) : randomBytes(5 + seed, seed, 2 + seed % 3);
        const uint32_t n = static_cast<uint32_t>(b.size());
        Bytes twice(b);
        twice.insert(twice.end(), b.begin(), b.end());
        std::vector<int32_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) {
            return std::memcmp(twice.data() + x, twice.data() + y, n) < 0;
        });
        ASSERT_EQ(referenceRotations(b), order) << "seed " << seed;
    }
}

TEST(BlockSortOrder, RandomAndAdversarialSmallBlocksOverManySeeds)
{
    const uint32_t sizes[] = {2, 3, 5, 7, 11, 13, 17, 31, 61, 127, 257, 1021};
    for (uint32_t size : sizes) {
        for (uint32_t seed = 1; seed <= 12; ++seed) {
            uint32_t alphabet = seed % 4 == 0 ? 256 : 1 + seed % 4;
            expectTransformRight(randomBytes(size, seed * 1000 + size, alphabet), "random");
        }
        for (size_t period = 1; period <= 17 && period <= size; ++period)
            expectTransformRight(periodic(size, period, static_cast<uint32_t>(size + period)), "periodic");
    }
}

TEST(BlockSortOrder, SizesAtTheThresholds)
{
    for (uint32_t n : {2047u, 2048u, 3071u, 3072u, 32767u, 32768u}) {
        expectTransformRight(randomBytes(n, n, 256), "random");
        expectTransformRight(randomBytes(n, n + 1, 2), "binary");
        expectTransformRight(periodic(n, 2, n), "period 2");
        expectTransformRight(periodic(n, 7, n), "period 7");
        expectTransformRight(periodic(n, 16, n), "period 16");
        Bytes nearlyRepeated(n, 'a');
        nearlyRepeated[n / 3] = 'b';
        expectTransformRight(nearlyRepeated, "one odd byte");
    }
}

// Repeats much deeper than 3071 bytes, whole-block periods, and periods that
// do not divide the block.
TEST(BlockSortOrder, LongRepeatsAndNonDividingPeriods)
{
    Bytes unit = randomBytes(5000, 77, 256);
    Bytes twice(unit);
    twice.insert(twice.end(), unit.begin(), unit.end());
    expectTransformRight(twice, "5000-byte unit twice");
    Bytes almost(twice);
    almost.back() ^= 1;
    expectTransformRight(almost, "5000-byte unit twice, last byte changed");
    Bytes thrice(twice);
    thrice.insert(thrice.end(), unit.begin(), unit.begin() + 4000);
    expectTransformRight(thrice, "unit 2.8 times");
    for (size_t period : {3u, 9u, 17u, 1000u})
        expectTransformRight(periodic(20001, period, static_cast<uint32_t>(period)), "period not dividing n");
    Bytes runs(30000);
    for (size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<uint8_t>((i / 37) % 3);
    expectTransformRight(runs, "runs of 37");
}

// Long runs make LMS positions rare, which the sort handles on its own path.
TEST(BlockSortOrder, RunsOfRandomLengths)
{
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        const size_t n = 2 + rng() % 20000;
        const uint32_t meanRun = 20 + rng() % 600;
        const uint32_t alphabet = 2 + rng() % (seed % 2 ? 3 : 255);
        Bytes b;
        while (b.size() < n) {
            uint8_t value = static_cast<uint8_t>(rng() % alphabet);
            size_t length = 1 + rng() % (2 * meanRun);
            b.insert(b.end(), std::min(length, n - b.size()), value);
        }
        expectTransformRight(b, "runs, seed " + std::to_string(seed));
        // The same runs, repeated a non-integral number of times.
        Bytes repeated(b);
        repeated.insert(repeated.end(), b.begin(), b.begin() + static_cast<long>(b.size() / 3));
        expectTransformRight(repeated, "repeated runs, seed " + std::to_string(seed));
    }
}

TEST(BlockSortOrder, CorpusFiles)
{
    Bytes all;
    for (const char* name : kyttest::CorpusNames) {
        Bytes file = kyttest::corpusFile(name);
        ASSERT_FALSE(file.empty()) << name;
        if (file.size() <= 160000) expectTransformRight(file, name);
        all.insert(all.end(), file.begin(), file.end());
    }
    // The whole corpus only as a round trip: the reference is too slow for it.
    Forward f = forward(all);
    EXPECT_EQ(inverse(f.L, f.p), all);
}

// Suffix sorting under every room size, so that the reduced problems take
// each of their paths (separate buckets, shared buckets, prefix doubling).
TEST(BlockSortSuffixArray, MatchesDirectSuffixCompareWithAnyRoom)
{
    for (uint32_t seed = 1; seed <= 45; ++seed) {
        Bytes text = seed % 5 == 0 ? periodic(600 + seed * 37, 1 + seed % 9, seed) : randomBytes(500 + seed * 97, seed, seed % 3 == 0 ? 256 : 2 + seed % 5);
        if (seed > 30) {  // long runs: few LMS positions
            std::mt19937 rng(seed);
            text.clear();
            while (text.size() < 3000 + seed * 50)
                text.insert(text.end(), 1 + rng() % 400, static_cast<uint8_t>(rng() % (2 + seed % 4)));
        }
        const uint32_t n = static_cast<uint32_t>(text.size());
        std::vector<int32_t> expected(n);
        std::iota(expected.begin(), expected.end(), 0);
        std::sort(expected.begin(), expected.end(), [&](int32_t x, int32_t y) {
            return std::lexicographical_compare(text.begin() + x, text.end(), text.begin() + y, text.end());
        });
        for (uint32_t roomWords : {0u, 3u, 64u, BlockSortScratchWords}) {
            std::vector<int32_t> sa(n, -1);
            std::vector<uint32_t> room(roomWords + 1);
            suffixArray(text.data(), sa.data(), n, room.data(), roomWords);
            ASSERT_EQ(sa, expected) << "seed " << seed << " room " << roomWords;
        }
    }
}

TEST(BlockSortSuffixArray, DoublingMatchesDirectCompare)
{
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        std::mt19937 rng(seed);
        const uint32_t n = 1 + rng() % 3000;
        const uint32_t alphabet = seed % 3 == 0 ? n : 1 + seed % 6;
        std::vector<int32_t> text(n);
        uint32_t period = 1 + seed % 11;
        for (uint32_t i = 0; i < n; ++i)
            text[i] = static_cast<int32_t>(seed % 4 == 1 ? (i % period) % alphabet : rng() % alphabet);
        std::vector<int32_t> expected(n);
        std::iota(expected.begin(), expected.end(), 0);
        std::sort(expected.begin(), expected.end(), [&](int32_t x, int32_t y) {
            return std::lexicographical_compare(text.begin() + x, text.end(), text.begin() + y, text.end());
        });
        std::vector<int32_t> sa(n, -1);
        suffixArrayByDoubling(text.data(), sa.data(), n);
        ASSERT_EQ(sa, expected) << "seed " << seed;
    }
}

TEST(BlockSortInverse, WideEntriesGiveTheSameBlock)
{
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        Bytes data = randomBytes(3000 + seed, seed, 1 + seed * 50);
        Forward f = forward(data);
        Bytes out(data.size());
        std::vector<uint32_t> T(data.size());
        inverseTransformWide(f.L.data(), static_cast<uint32_t>(f.L.size()), out.data(), T.data(), f.p);
        EXPECT_EQ(out, data);
    }
}

// A block just above 2^24 bytes takes the wide path of the inverse.
TEST(BlockSortInverse, BlockAboveTwoToTheTwentyFour)
{
    const uint32_t n = 5u * 3355444u;  // 2^24 + 4, a whole number of periods
    Bytes data(n);
    for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>("abcab"[i % 5]);
    Forward f = forward(data);
    EXPECT_EQ(inverse(f.L, f.p), data);
}

TEST(BlockSortInverse, DamagedInputFailsOrGivesBytesWithinBounds)
{
    Bytes L = fromString("nnbaaa");
    Bytes out(6);
    std::vector<uint32_t> T(6);
    EXPECT_EQ(inverseTransform(L.data(), 6, out.data(), T.data(), 6), -1);
    EXPECT_EQ(inverseTransform(L.data(), 6, out.data(), T.data(), 0xFFFFFFFFu), -1);
    // A length beyond any block is refused before anything is read.
    EXPECT_EQ(inverseTransform(L.data(), 1u << 25, out.data(), T.data(), 0), -1);
    // Random L and random in-range p: decoding yields some bytes, sanitizers
    // watch the accesses (exact-size heap arrays).
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        std::mt19937 rng(seed);
        const uint32_t n = 2 + rng() % 5000;
        Bytes garbage = randomBytes(n, seed, 1 + seed % 256);
        std::vector<uint8_t> decoded(n);
        std::vector<uint32_t> work(n);
        uint32_t p = rng() % n;
        ASSERT_EQ(inverseTransform(garbage.data(), n, decoded.data(), work.data(), p), 0);
        ASSERT_EQ(inverseTransform(garbage.data(), n, decoded.data(), work.data(), n + p), -1);
    }
    // A sound L with a wrong primary index decodes to a rotation-like garbage
    // block of the right length and multiset of bytes.
    Bytes data = kyttest::corpusFile("fields.c");
    Forward f = forward(data);
    Bytes wrong = inverse(f.L, (f.p + 1) % static_cast<uint32_t>(f.L.size()));
    Bytes a(wrong), b(data);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    EXPECT_NE(wrong, data);
}

// From 2^18 bytes on the inverse walks two steps per access, with its own
// tables. Its output must be that of the one-step walk for any L and p,
// sound or damaged: periodic blocks (several cycles), noise over small and
// full alphabets, one repeated byte, and an odd length.
TEST(BlockSortInverse, TwoStepWalkMatchesOneStepWalkOnAnyInput)
{
    struct Case {
        const char* name;
        uint32_t n;
        uint32_t alphabet;  // 0: periodic "abcab", 1: one byte
    };
    const Case cases[] = {
        {"noise, 3 symbols", (1u << 22) + 1, 3},
        {"smallest two-step block", 1u << 18, 256},
        {"noise, 256 symbols", (1u << 22) + 6, 256},
        {"periodic", 5u * 838861u, 0},
        {"one byte", 1u << 22, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes L(c.n);
        if (c.alphabet == 0) {
            Bytes data(c.n);
            for (uint32_t i = 0; i < c.n; ++i) data[i] = static_cast<uint8_t>("abcab"[i % 5]);
            L = forward(data).L;
        } else {
            L = randomBytes(c.n, c.n, c.alphabet);
        }
        for (uint32_t p : {c.n / 3, c.n - 1}) {
            Bytes pairs(c.n), single(c.n);
            std::vector<uint32_t> T(c.n), scratch(InverseScratchWords);
            ASSERT_EQ(inverseTransform(L.data(), c.n, pairs.data(), T.data(), p, scratch.data()), 0);
            inverseTransformWide(L.data(), c.n, single.data(), T.data(), p);
            ASSERT_TRUE(pairs == single) << "p = " << p;
        }
    }
}

// From 2^11 to 2^24 bytes, given spare room, the walk runs along many
// chains at once and joins their segments: lengths around the threshold,
// the sample spacings and the step to many more chains (2^20), periodic
// blocks (several cycles, the join repeats),
// one repeated byte (every row its own cycle), the top of the range and
// above it, where entries are wide. Exact-size arrays, so the sanitizers see any access past them.
TEST(BlockSortInverse, WalkAlongChainsGivesTheBlock)
{
    struct Case {
        const char* name;
        uint32_t n;
        const char* unit;  // repeated; nullptr: text from the corpus
    };
    const uint32_t edge = 1u << 11;
    char everyByte[256];
    for (int c = 1; c < 256; ++c) everyByte[c - 1] = static_cast<char>(c);
    everyByte[255] = 0;
    const Case cases[] = {
        {"n = 2", 2, "ab"},
        {"just below the threshold", edge - 1, nullptr},
        {"threshold", edge, nullptr},
        {"threshold + 1", edge + 1, nullptr},
        {"spacing grows", (1u << 18) + 1, nullptr},
        {"below many chains", (1u << 20) - 1, nullptr},
        {"many chains", 1u << 20, nullptr},
        {"two-step size", (1u << 21) + 3, nullptr},
        {"periodic, odd", 5u * 419431u, "abcab"},
        {"periodic, even", 2u * 1048577u, "ba"},
        {"one byte", edge + 1, "a"},
        {"one byte, largest with narrow entries", 1u << 24, "z"},
        {"one byte, above it", (1u << 24) + 1, "z"},
        {"bytes 1-255 repeated, above it (wide entries)", 255u * 65794u, everyByte},
    };
    const Bytes corpus = kyttest::corpusFile("plrabn12.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(c.n);
        if (c.unit != nullptr) {
            const size_t period = std::strlen(c.unit);
            for (uint32_t i = 0; i < c.n; ++i) data[i] = static_cast<uint8_t>(c.unit[i % period]);
        } else {
            // Text with a few changed bytes per copy, so that it is not periodic.
            for (uint32_t i = 0; i < c.n; ++i) data[i] = corpus[i % corpus.size()];
            for (uint32_t i = 0; i < c.n; i += 65537) data[i] = static_cast<uint8_t>(i >> 16);
        }
        Forward f = forward(data);
        std::vector<uint32_t> T(c.n), scratch(InverseScratchWords);
        Bytes spare(inverseSpareBytes(c.n)), out(c.n);
        ASSERT_EQ(inverseTransform(f.L.data(), c.n, out.data(), T.data(), f.p, scratch.data(), spare.data()), 0);
        ASSERT_TRUE(out == data);
    }
}

// Damaged L along chains: the one-step walk's bytes, every access in bounds,
// with p anywhere, on a sample row (a multiple of the spacing) or not.
TEST(BlockSortInverse, WalkAlongChainsMatchesOneStepWalkOnDamagedInput)
{
    const uint32_t size = (1u << 20) + 3;
    Bytes text(size);
    for (uint32_t i = 0; i < size; ++i) text[i] = static_cast<uint8_t>("abracadabra"[i % 11] + i % 7);
    Bytes damaged = forward(text).L;
    for (uint32_t i = 0; i < size; i += 4099) damaged[i] ^= 0x5A;
    const Bytes noise = randomBytes(size, 7, 4);
    const Bytes* inputs[] = {&damaged, &noise};
    for (const Bytes* L : inputs) {
        const uint32_t n = static_cast<uint32_t>(L->size());
        std::vector<uint32_t> T(n), scratch(InverseScratchWords);
        Bytes spare(inverseSpareBytes(n)), out(n), single(n);
        for (uint32_t p : {0u, 1u << 9, n / 2, n - 1}) {
            ASSERT_EQ(inverseTransform(L->data(), n, out.data(), T.data(), p, scratch.data(), spare.data()), 0);
            inverseTransformWide(L->data(), n, single.data(), T.data(), p);
            ASSERT_TRUE(out == single) << "p = " << p;
        }
    }
}
