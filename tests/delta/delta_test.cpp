// Delta filters: the size limits, the distance decisions on synthetic
// tables and samples, the verdicts, and round trips over real, random and
// damaged data for both variants and both parameter sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>

#include "models/Delta.h"
#include "repeat/filter_test_data.h"

using namespace filtertest;

namespace {

// Fixed-width records: a counter, a slowly rising value, a flag and a few
// random text bytes, so that the record distance is the one that pays.
Bytes table(size_t n, uint32_t width, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(n);
    Bytes prev(width, 0);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t col = static_cast<uint32_t>(i % width);
        uint8_t b;
        if (col < 2)
            b = static_cast<uint8_t>((i / width) >> (8 * col));
        else if (col < width / 2)
            b = static_cast<uint8_t>(prev[col] + (rng() % 4 == 0 ? 1 : 0));
        else if (col == width / 2)
            b = rng() % 16 == 0 ? 'N' : 'Y';
        else
            b = static_cast<uint8_t>('a' + rng() % 3);
        prev[col] = b;
        v[i] = b;
    }
    return v;
}

// 16-bit stereo samples of two slow sines with a little noise.
Bytes stereoSamples(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (size_t i = 0; i + 3 < n; i += 4) {
        const double t = static_cast<double>(i / 4);
        const int left = static_cast<int>(3000 * std::sin(t / 300.0)) + static_cast<int>(rng() % 5);
        const int right = static_cast<int>(2000 * std::sin(t / 370.0 + 1)) + static_cast<int>(rng() % 5);
        v[i] = static_cast<uint8_t>(left);
        v[i + 1] = static_cast<uint8_t>(left >> 8);
        v[i + 2] = static_cast<uint8_t>(right);
        v[i + 3] = static_cast<uint8_t>(right >> 8);
    }
    return v;
}

// Smooth 24-bit pixels, rows of width w: waves that change by a few steps
// from one pixel to the next, and a little noise.
Bytes pixels(size_t n, uint32_t w, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t px = i / 3;
        const double x = static_cast<double>(px % w), y = static_cast<double>(px / w);
        const double ch = static_cast<double>(i % 3);
        v[i] = static_cast<uint8_t>(128 + 90 * std::sin(x / 9 + ch) * std::cos(y / 15) + rng() % 2);
    }
    return v;
}

struct BasicRig {
    Delta::Basic::Encoder encoder;
    Delta::Basic::Decoder decoder;

    uint32_t encode(const Bytes& in, Bytes& out) {
        out.assign(in.size(), 0);
        return encoder.encode(in.data(), static_cast<uint32_t>(in.size()), out.data());
    }
    Bytes decode(const Bytes& coded) {
        Bytes out(coded.size());
        decoder.decode(coded.data(), static_cast<uint32_t>(coded.size()), out.data());
        return out;
    }
};

struct AdvancedRig {
    // Each side gets exactly its working size, so any overrun is caught.
    std::vector<uint8_t> encoderTables, decoderTables;
    std::unique_ptr<Delta::Advanced::Encoder> encoder;
    std::unique_ptr<Delta::Advanced::Decoder> decoder;

    explicit AdvancedRig(const Delta::Advanced::Parameters& p) {
        encoderTables.resize((p.candidates + 1 + (p.pairStatistics ? 2 : 0)) * 65536);
        decoderTables.resize(encoderTables.size(), 0xA5);  // leftovers of other filters
        encoder = std::make_unique<Delta::Advanced::Encoder>(p, encoderTables.data());
        decoder = std::make_unique<Delta::Advanced::Decoder>(p, decoderTables.data());
    }
    uint32_t encode(const Bytes& in, Bytes& out) {
        out.assign(in.size(), 0);
        return encoder->encode(in.data(), static_cast<uint32_t>(in.size()), out.data());
    }
    Bytes decode(const Bytes& coded) {
        Bytes out(coded.size());
        decoder->decode(coded.data(), static_cast<uint32_t>(coded.size()), out.data());
        return out;
    }
};

size_t countDiffering(const Bytes& a, const Bytes& b, size_t from, size_t to) {
    size_t count = 0;
    for (size_t i = from; i < to; ++i) count += a[i] != b[i];
    return count;
}

std::vector<std::pair<std::string, Bytes>> deltaInputs() {
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (const auto& name : CorpusNames) {
        Bytes file = corpusFile(name);
        if (file.size() > 300000) file.resize(300000);
        inputs.emplace_back(name, file);
    }
    inputs.emplace_back("random", randomBytes(60000, 1));
    inputs.emplace_back("one byte", Bytes(40000, 0x41));
    for (uint32_t period : {2u, 3u, 4u, 8u, 13u, 37u})
        inputs.emplace_back("period " + std::to_string(period), periodic(40000, period, period));
    for (uint32_t width : {2u, 3u, 4u, 6u, 8u, 12u, 16u, 21u, 24u, 40u})
        inputs.emplace_back("table " + std::to_string(width), table(50000, width, width));
    inputs.emplace_back("stereo", stereoSamples(80000, 3));
    inputs.emplace_back("pixels", pixels(90000, 301, 4));
    // A table that turns into noise and back.
    Bytes mixed = table(30000, 12, 5);
    append(mixed, randomBytes(20000, 6));
    append(mixed, table(30000, 20, 7));
    inputs.emplace_back("mixed", mixed);
    return inputs;
}

}  // namespace

// ----------------------------------------------------------------- Basic

TEST(DeltaBasic, SegmentsUpTo9215BytesAreDeclined) {
    BasicRig rig;
    Bytes out;
    const Bytes in = table(20000, 8, 1);
    EXPECT_EQ(rig.encode(slice(in, 0, 9215), out), Delta::NotApplied);
    EXPECT_NE(rig.encode(slice(in, 0, 9216), out), Delta::NotApplied);
    EXPECT_EQ(rig.decode(out), slice(in, 0, 9216));
}

TEST(DeltaBasic, LastDistanceToPassTheScoreWins) {
    // Distances 4 and 8 both see differences of at most 1 and reach the score
    // at the same byte, the 1067th scanned (1067 x 15 > 16000); 8 is scored
    // later and wins. From the next byte on every byte is coded as its
    // difference 8 bytes back, which is 0 here.
    const uint8_t base[4] = {10, 100, 180, 50};
    Bytes in(20000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(base[i % 4] + (i / 4) % 2);
    BasicRig rig;
    Bytes out;
    EXPECT_EQ(rig.encode(in, out), Delta::AppliedWidely);
    const size_t chosenAt = 512 + 1066;
    EXPECT_EQ(slice(out, 0, chosenAt + 1), slice(in, 0, chosenAt + 1));
    EXPECT_EQ(countDiffering(out, Bytes(in.size(), 0), chosenAt + 1, in.size()), 0u);
    EXPECT_EQ(rig.decode(out), in);
}

TEST(DeltaBasic, StereoSamplesSettleOnDistanceFour) {
    const Bytes in = stereoSamples(60000, 2);
    BasicRig rig;
    Bytes out;
    EXPECT_EQ(rig.encode(in, out), Delta::AppliedWidely);
    // After the first few thousand bytes the output is the difference to the
    // sample 4 bytes back.
    size_t match = 0;
    for (size_t i = 5000; i < in.size(); ++i) match += out[i] == static_cast<uint8_t>(in[i] - in[i - 4]);
    EXPECT_EQ(match, in.size() - 5000);
    EXPECT_EQ(rig.decode(out), in);
}

TEST(DeltaBasic, BurstOfLargeDifferencesEndsTheDistance) {
    // Samples, then noise: bad grows by 5 per large difference and passes
    // 256 within the first hundred noise bytes; the rest is plain again.
    Bytes in = stereoSamples(30000, 2);
    append(in, randomBytes(30000, 9));
    BasicRig rig;
    Bytes out;
    EXPECT_NE(rig.encode(in, out), Delta::NotApplied);
    EXPECT_EQ(slice(out, 30200, 29800), slice(in, 30200, 29800));
    EXPECT_NE(slice(out, 29000, 1000), slice(in, 29000, 1000));
    EXPECT_EQ(rig.decode(out), in);
}

TEST(DeltaBasic, LargeDifferencesAreJudgedWithoutWrapping) {
    // After distance 13 is chosen, values that alternate 250 / 4 differ by
    // 10 modulo 256 but by 246 as integers: that counts as large and ends
    // the distance.
    Bytes in = periodic(10000, 13, 3);
    for (size_t i = 10000; i < 40000; ++i) in.push_back((i / 13) % 2 == 0 ? 250 : 4);
    BasicRig rig;
    Bytes out;
    EXPECT_NE(rig.encode(in, out), Delta::NotApplied);
    EXPECT_EQ(slice(out, 10100, 900), slice(in, 10100, 900));
    EXPECT_EQ(rig.decode(out), in);
}

TEST(DeltaBasic, StopsLookingAfter16384PlainBytes) {
    // Four channels whose distance-4 score climbs by 0.78 per byte (82 equal
    // bytes, 18 off by 64 in every 100), then exact repeats at distance 4
    // that add 15 per byte. When the repeats start 1000 bytes before the
    // scan limit the distance is found; when they start at the limit (512
    // copied + 16384 plain bytes) the scan has stopped and all is copied.
    auto channels = [](size_t n, size_t repeatsFrom) {
        Bytes v(n);
        const uint8_t start[4] = {0, 80, 160, 240};
        for (size_t p = 0; p < n; ++p) {
            if (p < 4)
                v[p] = start[p];
            else
                v[p] = static_cast<uint8_t>(v[p - 4] + (p < repeatsFrom && p % 100 >= 82 ? 64 : 0));
        }
        return v;
    };
    BasicRig rig;
    Bytes out;
    const Bytes early = channels(40000, 512 + 16384 - 1000);
    EXPECT_EQ(rig.encode(early, out), Delta::AppliedWidely);
    EXPECT_EQ(rig.decode(out), early);
    const Bytes late = channels(40000, 512 + 16384);
    EXPECT_EQ(rig.encode(late, out), Delta::NotApplied);
    EXPECT_EQ(rig.decode(late), late);  // a decoder scan stops at the same byte
    // Noise first: no distance at all, and the table after it is not reached.
    Bytes noisy = randomBytes(17000, 4);
    append(noisy, table(40000, 8, 4));
    EXPECT_EQ(rig.encode(noisy, out), Delta::NotApplied);
}

TEST(DeltaBasic, VerdictDependsOnTheShareOfDifferencedBytes) {
    // About 20000 differenced bytes: "widely" in 100000 bytes, "applied" in
    // 300000 bytes.
    Bytes head = table(20000, 8, 8);
    Bytes small = head;
    append(small, randomBytes(80000, 1));
    Bytes large = head;
    append(large, randomBytes(280000, 1));
    BasicRig rig;
    Bytes out;
    EXPECT_EQ(rig.encode(small, out), Delta::AppliedWidely);
    EXPECT_EQ(rig.decode(out), small);
    EXPECT_EQ(rig.encode(large, out), Delta::Applied);
    EXPECT_EQ(rig.decode(out), large);
    EXPECT_EQ(rig.encode(randomBytes(50000, 2), out), Delta::NotApplied);
}

TEST(DeltaBasic, RoundTrips) {
    BasicRig rig;
    int applied = 0;
    for (const auto& [name, in] : deltaInputs()) {
        Bytes out;
        const uint32_t r = rig.encode(in, out);
        if (r == Delta::NotApplied) continue;
        ++applied;
        EXPECT_EQ(rig.decode(out), in) << name;
    }
    EXPECT_GE(applied, 10);
}

// -------------------------------------------------------------- Advanced

struct ParameterSet {
    const char* name;
    Delta::Advanced::Parameters parameters;
    uint32_t longestDeclined;
};

class DeltaAdvanced : public testing::TestWithParam<ParameterSet> {};

std::string setName(const testing::TestParamInfo<ParameterSet>& set) { return set.param.name; }

TEST_P(DeltaAdvanced, WorkingSizeAndShortestSegment) {
    const auto& set = GetParam();
    AdvancedRig rig(set.parameters);
    EXPECT_EQ(rig.encoder->workingSize(), rig.encoderTables.size());
    EXPECT_EQ(rig.decoder->workingSize(), rig.decoderTables.size());
    const Bytes in = table(set.longestDeclined + 1, 4, 2);
    Bytes out;
    EXPECT_EQ(rig.encode(slice(in, 0, set.longestDeclined), out), Delta::NotApplied);
    EXPECT_NE(rig.encode(in, out), Delta::NotApplied);
    EXPECT_EQ(rig.decode(out), in);
}

TEST_P(DeltaAdvanced, EveryRunIsMirroredByTheDecoder) {
    // The decoder must follow the encoder's runs whatever the verdict.
    AdvancedRig rig(GetParam().parameters);
    int applied = 0;
    for (const auto& [name, in] : deltaInputs()) {
        if (in.size() <= GetParam().longestDeclined) continue;  // nothing was coded
        Bytes out;
        applied += rig.encode(in, out) != Delta::NotApplied;
        EXPECT_EQ(rig.decode(out), in) << name;
    }
    EXPECT_GE(applied, 6);
}

TEST_P(DeltaAdvanced, DecoderFollowsRunsCutAnywhere) {
    // Patchwork of short pieces of every kind: runs end early at any byte,
    // before, at and after the checks, and the candidates keep changing.
    AdvancedRig rig(GetParam().parameters);
    std::mt19937 rng(21);
    const Bytes text = corpusFile("alice29.txt");
    for (int sample = 0; sample < 12; ++sample) {
        Bytes in;
        while (in.size() < 150000) {
            const size_t n = 20 + rng() % (sample % 2 == 0 ? 600 : 5000);
            const uint32_t seed = static_cast<uint32_t>(rng());
            switch (rng() % 5) {
            case 0: append(in, table(n, 2 + seed % 30, seed)); break;
            case 1: append(in, Bytes(n, static_cast<uint8_t>(seed % 3 == 0 ? seed : 0))); break;
            case 2: append(in, randomBytes(n, seed)); break;
            case 3: append(in, slice(text, seed % (text.size() - n), n)); break;
            default: append(in, pixels(n, 3 + seed % 400, seed)); break;
            }
        }
        Bytes out;
        rig.encode(in, out);
        ASSERT_EQ(rig.decode(out), in) << sample;
    }
}

TEST_P(DeltaAdvanced, NothingCarriesOverBetweenSegments) {
    // A used encoder codes a segment exactly as a fresh one does.
    const Bytes first = pixels(80000, 250, 1), second = table(60000, 4, 2);
    AdvancedRig used(GetParam().parameters), fresh(GetParam().parameters);
    Bytes out, usedOut, freshOut;
    used.encode(first, out);
    const uint32_t usedResult = used.encode(second, usedOut);
    EXPECT_EQ(fresh.encode(second, freshOut), usedResult);
    EXPECT_EQ(usedOut, freshOut);
    for (uint32_t k = 0; k <= 10; ++k) EXPECT_EQ(used.encoder->bytesAtCandidate(k), fresh.encoder->bytesAtCandidate(k));
}

TEST_P(DeltaAdvanced, Verdicts) {
    AdvancedRig rig(GetParam().parameters);
    Bytes out;
    EXPECT_EQ(rig.encode(randomBytes(60000, 3), out), Delta::NotApplied);
    EXPECT_EQ(rig.encode(corpusFile("alice29.txt"), out), Delta::NotApplied);
    EXPECT_EQ(rig.encode(table(60000, 4, 3), out), Delta::AppliedWidely);
    EXPECT_EQ(rig.encode(stereoSamples(60000, 3), out), Delta::AppliedWidely);
    // A short table inside noise: applied, but not widely.
    Bytes mostlyNoise = randomBytes(50000, 5);
    append(mostlyNoise, table(5000, 4, 5));
    append(mostlyNoise, randomBytes(50000, 6));
    EXPECT_EQ(rig.encode(mostlyNoise, out), Delta::Applied);
    EXPECT_EQ(rig.decode(out), mostlyNoise);
}

TEST_P(DeltaAdvanced, PixelsAreCodedWithDistanceThree) {
    AdvancedRig rig(GetParam().parameters);
    const Bytes in = pixels(120000, 333, 6);
    Bytes out;
    EXPECT_NE(rig.encode(in, out), Delta::NotApplied);
    EXPECT_GT(rig.encoder->bytesAtCandidate(2), in.size() / 3);
    uint32_t total = 0;
    for (uint32_t k = 0; k <= 10; ++k) total += rig.encoder->bytesAtCandidate(k);
    EXPECT_LE(total, in.size());
    EXPECT_EQ(rig.encoder->bytesAtCandidate(11), 0u);
    EXPECT_EQ(rig.decode(out), in);
}

TEST_P(DeltaAdvanced, DamagedInputDecodesWithinBounds) {
    AdvancedRig rig(GetParam().parameters);
    for (uint32_t n : {0u, 1u, 23u, 24u, 25u, 53u, 54u, 600u, 20000u}) {
        const Bytes noise = randomBytes(n, n);
        EXPECT_EQ(rig.decode(noise).size(), n);
    }
    Bytes out;
    const Bytes in = table(40000, 12, 9);
    rig.encode(in, out);
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        Bytes bad = out;
        for (int k = 0; k < 20; ++k) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
        EXPECT_EQ(rig.decode(bad).size(), bad.size());
    }
}

TEST_P(DeltaAdvanced, FirstRunIsPlainUntilTheFirstCheck) {
    // Three channels that rise by 1 per pixel: distance 3 sees one pair
    // only, plain bytes a new pair every byte. The head of max(R, 24) bytes
    // is copied and the first run is plain; the check on its 257th byte
    // ends it and from the next byte on everything is coded with candidate
    // 2. The shortened run counts as pos - 1 = 255 bytes, the two bytes in
    // between belong to no candidate.
    const auto& set = GetParam();
    const uint32_t head = set.parameters.searchRange != 0 ? 53 : 24;
    Bytes in(60000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(40 * (i % 3) + i / 3);
    AdvancedRig rig(set.parameters);
    Bytes out;
    EXPECT_EQ(rig.encode(in, out), Delta::AppliedWidely);
    const size_t switched = head + 257;
    EXPECT_EQ(slice(out, 0, switched), slice(in, 0, switched));
    EXPECT_EQ(countDiffering(out, Bytes(in.size(), 1), switched, in.size()), 0u);
    EXPECT_EQ(rig.encoder->bytesAtCandidate(0), 255u);
    EXPECT_EQ(rig.encoder->bytesAtCandidate(2), in.size() - switched);
    EXPECT_EQ(rig.decode(out), in);
}

INSTANTIATE_TEST_SUITE_P(Sets, DeltaAdvanced,
                         testing::Values(ParameterSet{"improved", Delta::Advanced::Improved, 11316},
                                         ParameterSet{"advanced", Delta::Advanced::Strongest, 9843}),
                         setName);

TEST(DeltaAdvancedSearch, FindsARecordWidthOutsideTheFixedDistances) {
    // Records of 37 bytes: only the searched variable distances can reach
    // them, so the advanced set codes most bytes with a variable candidate.
    const Bytes in = table(150000, 37, 12);
    AdvancedRig rig(Delta::Advanced::Strongest);
    Bytes out;
    EXPECT_NE(rig.encode(in, out), Delta::NotApplied);
    uint32_t variable = 0;
    for (uint32_t k = 5; k <= 10; ++k) variable += rig.encoder->bytesAtCandidate(k);
    EXPECT_GT(variable, in.size() / 2);
    size_t differenced37 = 0;
    for (size_t i = 37; i < in.size(); ++i) differenced37 += out[i] == static_cast<uint8_t>(in[i] - in[i - 37]);
    EXPECT_GT(differenced37, in.size() / 2);
    EXPECT_EQ(rig.decode(out), in);
}

// ---------------------------------------------------------- pinned bytes

namespace {

Bytes corpusSlice(const std::string& name, size_t from, size_t count) {
    const Bytes file = corpusFile(name);
    return slice(file, from, std::min(count, file.size() - from));
}

// Text, then integer pixels of width 250, then an executable.
Bytes mixedSegment() {
    Bytes v = corpusSlice("alice29.txt", 0, 20000);
    for (size_t i = 0; i < 30000; ++i) {
        const size_t x = i / 3 % 250, y = i / 3 / 250;
        v.push_back(static_cast<uint8_t>(x * 7 + y * 3 + (i % 3) * 50 + (x * y) % 5));
    }
    append(v, corpusFile("sum"));
    return v;
}

}  // namespace

// The encoders' choices are part of the archive format: these outputs were
// checked once against an independent second implementation of the same
// rules, and any change to a single output byte or verdict fails here.
TEST(DeltaPinned, BasicOutputs) {
    struct Case {
        const char* name;
        size_t from, count;
        uint64_t hash;
    };
    for (const Case& c : {Case{"kennedy.xls", 0, 120000, 0x95db7cfbc1b01896ull},
                          Case{"kennedy.xls", 500000, 90000, 0x0514382dd6da69ebull},
                          Case{"ptt5", 0, 120000, 0x944a1717875ab4abull}}) {
        const Bytes in = corpusSlice(c.name, c.from, c.count);
        BasicRig rig;
        Bytes out;
        EXPECT_EQ(rig.encode(in, out), Delta::AppliedWidely) << c.name << " at " << c.from;
        EXPECT_EQ(fingerprint(out), c.hash) << c.name << " at " << c.from;
        EXPECT_EQ(rig.decode(out), in);
    }
}

TEST(DeltaPinned, AdvancedOutputs) {
    using Counts = std::array<uint32_t, 11>;
    struct Case {
        const char* name;
        Bytes in;
        const Delta::Advanced::Parameters* set;
        uint64_t hash;
        Counts counts;
    };
    const Bytes mixed = mixedSegment();
    const Case cases[] = {
        {"kennedy.xls", corpusSlice("kennedy.xls", 0, 120000), &Delta::Advanced::Strongest, 0xd8068a0b1d630e32ull,
         Counts{4867, 0, 0, 0, 1665, 113175, 0, 0, 0, 0, 0}},
        {"kennedy.xls middle", corpusSlice("kennedy.xls", 500000, 90000), &Delta::Advanced::Strongest,
         0xd6a07a716f6d1cfeull, Counts{769, 0, 0, 0, 0, 88990, 0, 0, 0, 0, 0}},
        {"sum", corpusFile("sum"), &Delta::Advanced::Strongest, 0x07add8eb5961fb32ull,
         Counts{26921, 127, 0, 0, 0, 11105, 0, 0, 0, 0, 0}},
        {"mixed improved", mixed, &Delta::Advanced::Improved, 0xc6c55fb496361030ull,
         Counts{57759, 0, 30449, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"mixed advanced", mixed, &Delta::Advanced::Strongest, 0x78e2ea2db89bde0aull,
         Counts{51048, 0, 29678, 0, 0, 7425, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        AdvancedRig rig(*c.set);
        Bytes out;
        EXPECT_EQ(rig.encode(c.in, out), Delta::AppliedWidely) << c.name;
        EXPECT_EQ(fingerprint(out), c.hash) << c.name;
        Counts counts{};
        for (uint32_t k = 0; k <= 10; ++k) counts[k] = rig.encoder->bytesAtCandidate(k);
        EXPECT_EQ(counts, c.counts) << c.name;
        EXPECT_EQ(rig.decode(out), c.in) << c.name;
    }
}

TEST(DeltaBasicDamage, AnyInputDecodesWithinBounds) {
    BasicRig rig;
    for (uint32_t n : {0u, 1u, 511u, 512u, 513u, 9216u, 40000u}) {
        const Bytes noise = randomBytes(n, n + 1);
        EXPECT_EQ(rig.decode(noise).size(), n);
    }
}
