// Repeat filters: exact coded forms, acceptance limits, round trips over
// real and adversarial data, the history window's bookkeeping, and damaged
// input to every decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>

#include "models/Lzp.h"
#include "platform/WorkerPool.h"
#include "repeat/filter_test_data.h"

using namespace filtertest;

namespace {

// Where two byte strings first differ, for readable failures.
testing::AssertionResult sameBytes(const Bytes& got, const Bytes& want) {
    if (got == want) return testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    auto at = [&](const Bytes& v) { return i < v.size() ? std::to_string(v[i]) : std::string("end"); };
    return testing::AssertionFailure() << "sizes " << got.size() << " / " << want.size() << ", first difference at "
                                       << i << ": " << at(got) << " / " << at(want);
}

struct LzpRig {
    std::vector<uint32_t> table = std::vector<uint32_t>(LzpFilter::TableEntries);
    LzpFilter lzp{table.data()};

    Bytes encode(const Bytes& in, uint32_t limit, bool words) {
        Bytes out(in.size());
        const auto n = static_cast<uint32_t>(in.size());
        const uint32_t size = words ? lzp.encodeWords(in.data(), out.data(), n, limit)
                                    : lzp.encodeBytes(in.data(), out.data(), n, limit);
        out.resize(size);
        return out;
    }
    // The decoder gets exactly capacity bytes, so any overrun is caught.
    int32_t decode(const Bytes& coded, Bytes& out, size_t capacity, bool words) {
        // Leftovers of other filters in the shared table must not matter.
        std::fill(table.begin(), table.end(), 0xDEADBEEFu);
        out.assign(capacity, 0);
        const auto n = static_cast<uint32_t>(coded.size());
        const int32_t r = words ? lzp.decodeWords(coded.data(), out.data(), n, static_cast<uint32_t>(capacity))
                                : lzp.decodeBytes(coded.data(), out.data(), n, static_cast<uint32_t>(capacity));
        if (r >= 0) out.resize(static_cast<size_t>(r));
        return r;
    }
    // Codes in (limit: its length), checks the coded bytes and decodes them
    // back to in.
    void expectCoding(const Bytes& in, const Bytes& expected, bool words) {
        const Bytes coded = encode(in, static_cast<uint32_t>(in.size()), words);
        EXPECT_TRUE(sameBytes(coded, expected)) << "words " << words;
        Bytes back;
        ASSERT_EQ(decode(coded, back, in.size(), words), static_cast<int32_t>(in.size()));
        EXPECT_EQ(back, in);
    }
};

// Prefix of a sequence whose byte pairs never repeat, values below 200, so
// no context is predicted inside it and it holds no 0xF0.
Bytes uniqueRun(size_t n, size_t from = 0) {
    static const Bytes seq = uniquePairs(200);
    return slice(seq, from, n);
}

Bytes bytesOf(std::initializer_list<int> values) {
    Bytes v;
    for (int x : values) v.push_back(static_cast<uint8_t>(x));
    return v;
}

Bytes withEscapes(size_t n, uint32_t seed, uint8_t e1, uint8_t e2) {
    Bytes v = randomBytes(n, seed);
    std::mt19937 rng(seed + 1);
    for (size_t i = 0; i + 1 < n; i += 7 + rng() % 40) {
        v[i] = e1;
        v[i + 1] = e2;
    }
    // Repeat the first part so that the filter has something to gain.
    for (size_t i = n / 2; i < n; ++i) v[i] = v[i - n / 2];
    return v;
}

}  // namespace

// ------------------------------------------------------------ LzpFilter

struct MatchCodeCase {
    uint32_t length;
    Bytes code;
};

class LzpMatchCode : public testing::TestWithParam<MatchCodeCase> {};

// unit + its first length + 2 bytes (odd unit lengths, so that the pair
// across the seam is new) + a stop byte + a tail: the repeat is
// predicted two bytes into the copy and coded as one match.
TEST_P(LzpMatchCode, RepeatIsOneTokenWithTheLengthCode) {
    const auto& c = GetParam();
    const Bytes unit = uniqueRun(std::max<size_t>(c.length + 10, 100) | 1);
    const Bytes tail = bytesOf({201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 212, 213, 214, 215, 216, 217,
                                218, 219, 220});
    Bytes in = unit;
    append(in, slice(unit, 0, c.length + 2));
    in.push_back(250);
    append(in, tail);

    Bytes expected = unit;
    append(expected, slice(unit, 0, 2));
    append(expected, bytesOf({0x7B, 0xF0}));
    append(expected, c.code);
    expected.push_back(250);
    append(expected, tail);

    LzpRig().expectCoding(in, expected, false);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LzpMatchCode,
                         testing::Values(MatchCodeCase{17, bytesOf({0x01})}, MatchCodeCase{143, bytesOf({0x7F})},
                                         MatchCodeCase{144, bytesOf({0x80, 0x02})},
                                         MatchCodeCase{0x2FFF + 16, bytesOf({0xBF, 0xBF})},
                                         MatchCodeCase{0x3000 + 16, bytesOf({0xC0, 0xC0, 0x00})},
                                         MatchCodeCase{30000, bytesOf({0xC0 | (29984 & 0x3F), (29984 >> 6) & 0xFF,
                                                                       29984 >> 14})}));

TEST(LzpFilter, MatchesMayReachTheirBoundExactly) {
    // A 41-byte unit four times. The first match is bounded by the distance
    // (p - r - 1 = 40 bytes), the second, after a literal chosen by the
    // lazy check, by the end of the input (n - p - 1 = 79 bytes).
    const Bytes unit = uniqueRun(41);
    Bytes in;
    for (int i = 0; i < 4; ++i) append(in, unit);
    Bytes expected = unit;
    append(expected, slice(unit, 0, 2));
    append(expected, bytesOf({0x7B, 0xF0, 40 - 16, unit[1], 0x7B, 0xF0, 79 - 16, unit[40]}));
    LzpRig().expectCoding(in, expected, false);
}

TEST(LzpFilter, WordTokensKeepTheAlignment) {
    // A 198-byte repeat is coded as 49 words (code 46) plus one zero byte;
    // the bytes that do not fill a word stay literals.
    const Bytes unit = uniqueRun(201);
    Bytes in = unit;
    append(in, unit);
    Bytes expected = unit;
    append(expected, slice(unit, 0, 2));
    append(expected, bytesOf({0x7B, 0xF0, 46, 0}));
    append(expected, slice(unit, 198, 3));

    LzpRig().expectCoding(in, expected, true);
}

TEST(LzpFilter, EscapePairInTheDataIsFollowedByZero) {
    // The pair inside the data gets a 0 code (words: four zeros); a pair in
    // the last two bytes has nothing after it and stays as it is.
    const Bytes unit = uniqueRun(101);
    const Bytes tail = bytesOf({201, 202, 203, 204, 205, 206, 207, 208});
    for (bool words : {false, true}) {
        Bytes in = unit;
        append(in, slice(unit, 0, 50));
        append(in, bytesOf({0x7B, 0xF0}));
        append(in, tail);
        append(in, bytesOf({0x7B, 0xF0}));

        Bytes expected = unit;
        append(expected, slice(unit, 0, 2));
        if (words) {
            append(expected, bytesOf({0x7B, 0xF0, 12 - 3, 0}));  // 48 bytes = 12 words
        } else {
            append(expected, bytesOf({0x7B, 0xF0, 48 - 16}));
        }
        append(expected, bytesOf({0x7B, 0xF0, 0}));
        if (words) append(expected, bytesOf({0, 0, 0}));
        append(expected, tail);
        append(expected, bytesOf({0x7B, 0xF0}));

        LzpRig().expectCoding(in, expected, words);
    }
}

TEST(LzpFilter, LongerMatchOneByteLaterWins) {
    // Region 1 teaches the context (s, y) -> L; region 2 teaches (y, x) -> a
    // short repeat. In region 3 the short match at s loses against the long
    // one at the next byte: s is a literal and L one single token.
    const Bytes l = uniqueRun(100, 1000);
    const int x = 210, y = 211, s = 212;
    Bytes in = bytesOf({y, s});
    append(in, l);
    append(in, bytesOf({x, y, s}));
    append(in, slice(l, 0, 17));
    in.push_back(213);
    const Bytes filler = bytesOf({220, 221, 222, 223, 224, 225, 226, 227, 228, 229});
    append(in, filler);
    append(in, bytesOf({x, y, s}));
    append(in, l);
    in.push_back(250);
    const Bytes tail = uniqueRun(20, 5000);
    append(in, tail);

    Bytes expected = bytesOf({y, s});
    append(expected, l);
    append(expected, bytesOf({x, y, s, 0x7B, 0xF0, 1, 213}));
    append(expected, filler);
    append(expected, bytesOf({x, y, s, 0x7B, 0xF0, 100 - 16, 250}));
    append(expected, tail);

    LzpRig().expectCoding(in, expected, false);
}

TEST(LzpFilter, ShortestInputs) {
    LzpRig rig;
    const Bytes period = periodic(200, 20, 5);
    EXPECT_TRUE(rig.encode(slice(period, 0, 75), 75, false).empty());
    EXPECT_FALSE(rig.encode(slice(period, 0, 76), 76, false).empty());
    EXPECT_TRUE(rig.encode(slice(period, 0, 63), 63, true).empty());
    EXPECT_FALSE(rig.encode(slice(period, 0, 64), 64, true).empty());
}

TEST(LzpFilter, OutputMustStayBelowTheLimit) {
    const Bytes in = periodic(5000, 300, 9);
    for (bool words : {false, true}) {
        const uint32_t margin = words ? 8 : 6;
        LzpRig rig;
        const Bytes full = rig.encode(in, 5000, words);
        ASSERT_FALSE(full.empty());
        const auto size = static_cast<uint32_t>(full.size());
        EXPECT_EQ(rig.encode(in, size + margin + 1, words), full);
        EXPECT_TRUE(rig.encode(in, size + margin, words).empty());
        EXPECT_TRUE(rig.encode(in, 0, words).empty());
    }
}

namespace {

std::vector<std::pair<std::string, Bytes>> lzpInputs() {
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (const auto& name : CorpusNames) inputs.emplace_back(name, corpusFile(name));
    inputs.emplace_back("random", randomBytes(100000, 1));
    inputs.emplace_back("one byte", Bytes(50000, 0x7B));
    for (uint32_t period : {1u, 2u, 3u, 4u, 7u, 17u, 18u, 19u, 64u, 1000u})
        inputs.emplace_back("period " + std::to_string(period), periodic(30000, period, period));
    inputs.emplace_back("escapes", withEscapes(40000, 3, 0x7B, 0xF0));
    Bytes longRepeat = randomBytes(70000, 4);
    const Bytes copy = longRepeat;
    append(longRepeat, copy);
    append(longRepeat, copy);
    inputs.emplace_back("long repeat", longRepeat);
    for (size_t n : {76u, 77u, 80u, 200u}) inputs.emplace_back("size " + std::to_string(n), periodic(n, 25, 7));
    return inputs;
}

}  // namespace

TEST(LzpFilter, RoundTrips) {
    LzpRig rig;
    int accepted = 0;
    for (const auto& [name, in] : lzpInputs()) {
        for (bool words : {false, true}) {
            const Bytes coded = rig.encode(in, static_cast<uint32_t>(in.size()), words);
            if (coded.empty()) continue;
            ++accepted;
            Bytes back;
            ASSERT_EQ(rig.decode(coded, back, in.size(), words), static_cast<int32_t>(in.size()))
                << name << " words " << words;
            EXPECT_EQ(back, in) << name << " words " << words;
        }
    }
    EXPECT_GT(accepted, 20);
}

TEST(LzpFilter, FindsLongRepeats) {
    Bytes in = randomBytes(70000, 4);
    const Bytes copy = in;
    append(in, copy);
    append(in, copy);
    LzpRig rig;
    EXPECT_LT(rig.encode(in, static_cast<uint32_t>(in.size()), false).size(), 70100u);
    EXPECT_LT(rig.encode(in, static_cast<uint32_t>(in.size()), true).size(), 70100u);
    // Random data and a single repeated byte give nothing to gain.
    EXPECT_TRUE(rig.encode(randomBytes(10000, 2), 10000, false).empty());
    EXPECT_TRUE(rig.encode(Bytes(10000, 0), 10000, false).empty());
}

TEST(LzpFilter, DamagedInputFailsCleanly) {
    LzpRig rig;
    std::vector<std::pair<Bytes, bool>> samples;
    for (const auto& [name, in] : lzpInputs()) {
        if (in.size() > 60000) continue;
        for (bool words : {false, true}) {
            Bytes coded = rig.encode(in, static_cast<uint32_t>(in.size()), words);
            if (!coded.empty()) samples.emplace_back(std::move(coded), words);
        }
    }
    ASSERT_FALSE(samples.empty());
    std::mt19937 rng(77);
    for (int round = 0; round < 600; ++round) {
        const auto& [coded, words] = samples[rng() % samples.size()];
        Bytes bad = coded;
        switch (rng() % 3) {
        case 0:
            for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
            break;
        case 1:
            bad.resize(rng() % bad.size());
            break;
        default:
            // Tokens with large lengths in unexpected places.
            for (int k = 0; k < 3; ++k) {
                const size_t at = rng() % bad.size();
                const Bytes token = bytesOf({0x7B, 0xF0, 0xFF, 0xFF, 0xFF});
                bad.insert(bad.begin() + static_cast<std::ptrdiff_t>(at), token.begin(), token.end());
            }
        }
        const size_t capacity = coded.size() * 3 / 2 + rng() % 64;
        Bytes out;
        const int32_t r = rig.decode(bad, out, capacity, words);
        EXPECT_LE(r, static_cast<int32_t>(capacity));
    }
    // A match token before anything was predicted is damage.
    Bytes out;
    EXPECT_EQ(rig.decode(bytesOf({1, 2, 0x7B, 0xF0, 5, 9}), out, 100, false), -1);
    EXPECT_EQ(rig.decode(bytesOf({1, 2, 0x7B, 0xF0, 0xC5}), out, 100, false), -1);
}

// A filter with its own table keeps the entries of earlier calls, marked
// as old: each call must still decode (or fail) as one on a cleared table,
// whatever came before it, sound or damaged, long or short.
TEST(LzpFilter, OwnTableDecodesAsAClearedOne) {
    LzpRig rig;
    std::vector<Bytes> samples;
    for (const auto& [name, in] : lzpInputs()) {
        Bytes coded = rig.encode(in, static_cast<uint32_t>(in.size()), false);
        if (!coded.empty()) samples.push_back(std::move(coded));
    }
    ASSERT_GT(samples.size(), 4u);
    LzpFilter own(nullptr);
    std::mt19937 rng(5);
    for (int round = 0; round < 400; ++round) {
        Bytes coded = samples[rng() % samples.size()];
        if (round % 3 == 1) {
            // A match token where the context was only seen in earlier calls.
            coded.resize(std::min<size_t>(coded.size(), 2 + rng() % 600));
            append(coded, bytesOf({0x7B, 0xF0, 0x05}));
        } else if (round % 3 == 2) {
            for (int k = 0; k < 3; ++k) coded[rng() % coded.size()] = static_cast<uint8_t>(rng());
        }
        const size_t capacity = round % 5 == 0 ? coded.size() / 2 : coded.size() * 8;
        Bytes want;
        const int32_t expected = rig.decode(coded, want, capacity, false);
        Bytes got(capacity);
        const int32_t r = own.decodeBytes(coded.data(), got.data(), static_cast<uint32_t>(coded.size()),
                                          static_cast<uint32_t>(capacity));
        ASSERT_EQ(r, expected) << round;
        if (r >= 0) {
            got.resize(static_cast<size_t>(r));
            ASSERT_EQ(got, want) << round;
        }
    }
}

// ------------------------------------------------------------ HistoryLzp

namespace {

// Encoder and decoder sides that see the same segments.
struct HistoryPair {
    HistoryLzp encoder;
    HistoryLzp decoder;
    std::deque<Bytes> keep;  // segments must stay valid until flush

    HistoryPair(bool wordMode, uint32_t window) : encoder(wordMode, window), decoder(wordMode, window) {}

    void configure(uint32_t minWords, bool align) {
        encoder.configure(minWords, align, 0);
        decoder.configure(minWords, align, 0);
    }
    // Codes one segment, checks the round trip, submits it on both sides.
    // Returns the coded size (0: declined).
    uint32_t segment(const Bytes& in, uint32_t type = 0) {
        const auto n = static_cast<uint32_t>(in.size());
        Bytes coded(in.size());
        const uint32_t size = encoder.encode(in.data(), coded.data(), n, n);
        keep.push_back(in);
        if (size != 0) {
            coded.resize(size);
            Bytes out(in.size());
            EXPECT_EQ(decoder.decode(coded.data(), out.data(), size, n), static_cast<int32_t>(n));
            EXPECT_EQ(out, in);
            keep.push_back(out);
        } else {
            keep.push_back(in);
        }
        encoder.submit(keep[keep.size() - 2].data(), n, type);
        decoder.submit(keep.back().data(), n, type);
        return size;
    }
    void flush() {
        encoder.flush();
        decoder.flush();
    }
};

// What a history filter whose window holds seg codes a copy of seg's first
// 200 bytes to: the first K bytes, one token for the 4-byte words that
// follow, and the bytes left over.
Bytes windowMatchCoded(const Bytes& seg, bool words, bool align) {
    const uint32_t k = words ? 8 : 3;
    const uint32_t matched = (200 - k) / 4;
    Bytes expected = slice(seg, 0, k);
    append(expected, bytesOf({0x03, 0xC5, static_cast<int>(matched - 4 + 1)}));
    if (align) expected.push_back(0);
    append(expected, slice(seg, k + 4 * matched, 200 - k - 4 * matched));
    return expected;
}

// Codes in with a fresh history filter whose window holds seg, checks the
// coded bytes and decodes them back to in.
void expectHistoryCoding(const Bytes& seg, bool words, bool align, const Bytes& in, const Bytes& expected) {
    HistoryLzp h(words, 1 << 16);
    h.configure(0, align, 0);
    h.submit(seg.data(), static_cast<uint32_t>(seg.size()), HistoryLzp::AudioSegmentType);
    const uint32_t n = static_cast<uint32_t>(in.size());
    Bytes coded(n);
    coded.resize(h.encode(in.data(), coded.data(), n, n));
    EXPECT_TRUE(sameBytes(coded, expected)) << "words " << words << " align " << align;
    Bytes out(n);
    ASSERT_EQ(h.decode(coded.data(), out.data(), static_cast<uint32_t>(coded.size()), n), static_cast<int32_t>(n));
    EXPECT_EQ(out, in);
}

}  // namespace

TEST(HistoryLzp, EmptyWindowDeclines) {
    HistoryLzp h(false, 4096);
    const Bytes in = randomBytes(1000, 1);
    Bytes out(1000);
    EXPECT_EQ(h.encode(in.data(), out.data(), 1000, 1000), 0u);
    EXPECT_EQ(h.decode(in.data(), out.data(), 1000, 1000), -1);
}

TEST(HistoryLzp, MatchAgainstTheWindowIsOneToken) {
    // The window holds a segment; a copy of its first 200 bytes is coded as
    // the first K bytes, one 49-word token and one literal.
    const Bytes seg = uniqueRun(1000, 300);
    for (bool words : {false, true})
        for (bool align : {false, true})
            expectHistoryCoding(seg, words, align, slice(seg, 0, 200), windowMatchCoded(seg, words, align));
}

TEST(HistoryLzp, EscapePairInTheLastTwoBytesIsEscapedToo) {
    // Unlike LzpFilter, the history filter escapes the pair wherever it
    // stands: input = a window copy, then 0x03 0xC5 as the last two bytes.
    const Bytes seg = uniqueRun(1000, 300);
    for (bool words : {false, true}) {
        for (bool align : {false, true}) {
            Bytes in = slice(seg, 0, 200);
            append(in, bytesOf({0x03, 0xC5}));
            Bytes expected = windowMatchCoded(seg, words, align);
            append(expected, bytesOf({0x03, 0xC5, 0}));
            if (align) append(expected, bytesOf({0, 0, 0}));
            expectHistoryCoding(seg, words, align, in, expected);
            // A bare pair closing the coded bytes still reads as two literals.
            HistoryLzp h(words, 1 << 16);
            h.configure(0, align, 0);
            h.submit(seg.data(), static_cast<uint32_t>(seg.size()), HistoryLzp::AudioSegmentType);
            Bytes bare = windowMatchCoded(seg, words, align);
            append(bare, bytesOf({0x03, 0xC5}));
            Bytes out(in.size());
            ASSERT_EQ(h.decode(bare.data(), out.data(), static_cast<uint32_t>(bare.size()),
                               static_cast<uint32_t>(out.size())),
                      static_cast<int32_t>(in.size()));
            EXPECT_EQ(out, in);
        }
    }
}

TEST(HistoryLzp, LimitsOfTheEncoder) {
    const Bytes seg = randomBytes(5000, 8);
    HistoryLzp h(false, 1 << 16);
    h.submit(seg.data(), 5000, HistoryLzp::AudioSegmentType);
    Bytes out(5000);
    EXPECT_EQ(h.encode(seg.data(), out.data(), 31, 31), 0u);
    const uint32_t at32 = h.encode(seg.data(), out.data(), 32, 32);
    EXPECT_GT(at32, 0u);
    EXPECT_LT(at32, 32u - 12);
    // n below 8 x the minimum in words.
    h.configure(5, false, 0);
    EXPECT_EQ(h.encode(seg.data(), out.data(), 39, 39), 0u);
    EXPECT_GT(h.encode(seg.data(), out.data(), 40, 40), 0u);
    // The output must stay below min(limit, n) - 12.
    h.configure(0, false, 0);
    const uint32_t full = h.encode(seg.data(), out.data(), 2000, 2000);
    ASSERT_GT(full, 0u);
    EXPECT_EQ(h.encode(seg.data(), out.data(), 2000, full + 13), full);
    EXPECT_EQ(h.encode(seg.data(), out.data(), 2000, full + 12), 0u);
}

TEST(HistoryLzp, EscapePairSurvives) {
    for (bool words : {false, true}) {
        for (bool align : {false, true}) {
            HistoryPair pair(words, 1 << 16);
            pair.configure(0, align);
            const Bytes data = withEscapes(20000, 11, 0x03, 0xC5);
            pair.segment(slice(data, 0, 10000), HistoryLzp::AudioSegmentType);
            EXPECT_GT(pair.segment(slice(data, 0, 10000)), 0u);
        }
    }
}

TEST(HistoryLzp, RoundTripsAcrossSegmentsAndBlocks) {
    // The corpus in 8 KiB segments, flushed every 5 segments as a block end
    // would, then again in other cuts: repeats of earlier blocks must be
    // found and restored. Small windows make the ring wrap and rehash.
    Bytes all;
    for (const auto& name : CorpusNames) append(all, corpusFile(name));
    struct Setup {
        bool words;
        uint32_t window;
        uint32_t minWords;
        bool align;
    };
    for (const Setup& s : {Setup{false, 0x180000, 4, false}, Setup{true, 0x40000, 4, true},
                           Setup{false, 50000, 9, false}, Setup{true, 30000, 32, false}}) {
        HistoryPair pair(s.words, s.window);
        pair.configure(s.minWords, s.align);
        uint64_t codedTotal = 0, inputTotal = 0;
        for (size_t pass = 0; pass < 2; ++pass) {
            const size_t cut = pass == 0 ? 8192 : 13001;
            const size_t limit = std::min<size_t>(all.size(), 900000);
            for (size_t at = 0, count = 0; at < limit; at += cut, ++count) {
                const Bytes seg = slice(all, at, std::min(cut, limit - at));
                const uint32_t size = pair.segment(seg, count % 7 == 3 ? HistoryLzp::AudioSegmentType : 0);
                if (pass == 1) {
                    codedTotal += size != 0 ? size : seg.size();
                    inputTotal += seg.size();
                }
                if (count % 5 == 4) pair.flush();
            }
            pair.flush();
        }
        // The second pass repeats what went in before; the large window keeps
        // all of it.
        if (s.window == 0x180000) {
            EXPECT_LT(codedTotal, inputTotal / 4);
        }
        EXPECT_EQ(std::memcmp(pair.encoder.ringData(), pair.decoder.ringData(), s.window + 8), 0);
    }
}

TEST(HistoryLzp, WindowKeepsTheLastBytesOfALongSegment) {
    HistoryLzp h(false, 4096);
    const Bytes seg = randomBytes(10000, 3);
    h.submit(seg.data(), 10000, HistoryLzp::AudioSegmentType);
    EXPECT_EQ(std::memcmp(h.ringData(), seg.data() + 10000 - 4096, 4096), 0);
    EXPECT_EQ(h.writePosition(), 0u);
    EXPECT_EQ(std::memcmp(h.ringData() + 4096, h.ringData(), 8), 0);
}

TEST(HistoryLzp, WindowWrapsAtItsEnd) {
    HistoryLzp h(false, 8192);
    const Bytes a = randomBytes(3000, 1), b = randomBytes(3000, 2), c = randomBytes(3000, 3);
    h.submit(a.data(), 3000, HistoryLzp::AudioSegmentType);
    EXPECT_EQ(h.writePosition(), 3000u);
    h.submit(b.data(), 3000, HistoryLzp::AudioSegmentType);
    EXPECT_EQ(h.writePosition(), 6000u);
    h.submit(c.data(), 3000, HistoryLzp::AudioSegmentType);
    EXPECT_EQ(h.writePosition(), 808u);
    const uint8_t* ring = h.ringData();
    EXPECT_EQ(std::memcmp(ring + 3000, b.data(), 3000), 0);
    EXPECT_EQ(std::memcmp(ring + 6000, c.data(), 2192), 0);
    EXPECT_EQ(std::memcmp(ring, c.data() + 2192, 808), 0);
    EXPECT_EQ(std::memcmp(ring + 808, a.data() + 808, 2192), 0);
    EXPECT_EQ(std::memcmp(ring + 8192, ring, 8), 0);
    // The wrapped segment is found again, across the window end.
    Bytes out(3000);
    const uint32_t size = h.encode(c.data(), out.data(), 3000, 3000);
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, 40u);
    Bytes back(3000);
    EXPECT_EQ(h.decode(out.data(), back.data(), size, 3000), 3000);
    EXPECT_EQ(back, c);
}

TEST(HistoryLzp, QueueMergesAdjacentAndIgnoresTinySegments) {
    const Bytes data = randomBytes(1000, 5);
    {
        HistoryLzp h(false, 1 << 16);
        h.submit(data.data(), 100, 0);  // both under 128, but adjacent
        h.submit(data.data() + 100, 100, 0);
        EXPECT_TRUE(h.isEmpty());  // queued, not added yet
        h.flush();
        EXPECT_FALSE(h.isEmpty());
        EXPECT_EQ(h.writePosition(), 200u);
    }
    {
        HistoryLzp h(false, 1 << 16);
        h.submit(data.data(), 100, 0);
        h.submit(data.data() + 101, 100, 0);
        h.submit(data.data() + 300, 15, 0);
        h.flush();
        EXPECT_TRUE(h.isEmpty());  // two short additions, ignored
    }
    {
        HistoryLzp h(false, 1 << 16);
        h.submit(data.data(), 127, HistoryLzp::AudioSegmentType);
        EXPECT_TRUE(h.isEmpty());
        h.submit(data.data(), 128, HistoryLzp::AudioSegmentType);
        EXPECT_FALSE(h.isEmpty());
    }
}

TEST(HistoryLzp, FullQueueWrapsAndFlushesOldestFirst) {
    // 2049 separate segments: the 2049th takes slot 0, and the flush adds
    // slots 1 to 2047, then slot 0.
    constexpr uint32_t Count = HistoryLzp::QueueSlots + 1;
    constexpr uint32_t Len = 128;
    Bytes data(size_t{Count} * (Len + 1));
    for (uint32_t i = 0; i < Count; ++i) {
        for (uint32_t j = 0; j < Len; ++j)
            data[size_t{i} * (Len + 1) + j] = static_cast<uint8_t>(i * 7 + j * 13 + (i >> 8));
    }
    HistoryLzp h(false, HistoryLzp::ImprovedWindow);
    for (uint32_t i = 0; i < Count; ++i) h.submit(&data[size_t{i} * (Len + 1)], Len, 0);
    h.flush();
    EXPECT_EQ(h.writePosition(), (Count - 1) * Len);
    const uint8_t* ring = h.ringData();
    for (uint32_t slot = 1; slot < HistoryLzp::QueueSlots; ++slot)
        ASSERT_EQ(std::memcmp(ring + (slot - 1) * Len, &data[size_t{slot} * (Len + 1)], Len), 0) << slot;
    EXPECT_EQ(std::memcmp(ring + (Count - 2) * Len, &data[size_t{Count - 1} * (Len + 1)], Len), 0);
    // The queue is empty again: a second flush adds nothing.
    h.flush();
    EXPECT_EQ(h.writePosition(), (Count - 1) * Len);
}

TEST(HistoryLzp, WipeAndMemory) {
    HistoryLzp h(true, 4096);
    const Bytes seg = randomBytes(2000, 1);
    h.submit(seg.data(), 2000, HistoryLzp::AudioSegmentType);
    h.wipe();
    const uint8_t* ring = h.ringData();
    EXPECT_TRUE(std::all_of(ring, ring + 4096 + 8, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(HistoryLzp::memory(0), 0u);
    EXPECT_EQ(HistoryLzp::memory(1), 0x180000u + 0x80000u);
    EXPECT_EQ(HistoryLzp::memory(2), 0x1800000u + 0x800000u);
}

// Long additions are entered with the pool's help; the hash table must come
// out as one thread makes it: plain, across the window end, and when the
// whole window is entered again.
TEST(HistoryLzp, HelpersLeaveTheSameTable) {
    constexpr uint32_t Window = 1u << 21;
    Bytes data;
    for (const char* name : {"kennedy.xls", "ptt5", "lcet10.txt", "plrabn12.txt", "alice29.txt"})
        append(data, corpusFile(name));
    append(data, slice(data, 100000, 600000));  // repeats: slots written again
    ASSERT_GT(data.size(), 3u * 1024 * 1024);
    WorkerPool pool(4, 4, [](uint32_t, uint32_t) {});
    HistoryLzp alone(true, Window);
    HistoryLzp helped(true, Window);
    helped.shareInsertsWith(&pool);
    const uint32_t pieces[] = {1500000, 1700000, 300000, 1400000, 1600000, 1900000};
    size_t at = 0;
    for (uint32_t length : pieces) {
        at = (at + length) % (data.size() - length);
        for (HistoryLzp* h : {&alone, &helped}) h->submit(data.data() + at, length, HistoryLzp::AudioSegmentType);
        ASSERT_EQ(alone.writePosition(), helped.writePosition());
        ASSERT_EQ(std::memcmp(alone.hashTable(), helped.hashTable(), (1u << 21) * 4), 0) << length;
    }
}

TEST(HistoryLzp, DamagedInputFailsCleanly) {
    for (bool words : {false, true}) {
        HistoryLzp h(words, 1 << 16);
        h.configure(0, words, 0);
        const Bytes text = corpusFile("alice29.txt");
        h.submit(text.data(), 60000, HistoryLzp::AudioSegmentType);
        const Bytes in = slice(text, 20000, 30000);
        Bytes coded(in.size());
        coded.resize(h.encode(in.data(), coded.data(), 30000, 30000));
        ASSERT_FALSE(coded.empty());
        std::mt19937 rng(words ? 5 : 6);
        for (int round = 0; round < 300; ++round) {
            Bytes bad = coded;
            if (round % 2 == 0) {
                for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
            } else {
                bad.resize(rng() % bad.size());
            }
            const size_t capacity = 20000 + rng() % 20000;
            Bytes out(capacity);
            const int32_t r = h.decode(bad.data(), out.data(), static_cast<uint32_t>(bad.size()),
                                       static_cast<uint32_t>(capacity));
            EXPECT_LE(r, static_cast<int32_t>(capacity));
        }
    }
}

// ------------------------------------------------------- pinned outputs

// The encoders' choices are part of the archive format: these outputs were
// checked once against an independent second implementation of the same
// rules.
TEST(RepeatPinned, LzpFilterOutputs) {
    struct Case {
        const char* name;
        bool words;
        size_t size;
        uint64_t hash;
    };
    LzpRig rig;
    for (const Case& c : {Case{"cp.html", false, 19244, 0x5d1b3369dc496e6full},
                          Case{"cp.html", true, 19783, 0x7b313dd7d6569154ull},
                          Case{"sum", false, 30486, 0x9cdf207c2b0f4614ull},
                          Case{"sum", true, 30644, 0x33b69e11f7579757ull}}) {
        const Bytes in = corpusFile(c.name);
        const Bytes coded = rig.encode(in, static_cast<uint32_t>(in.size()), c.words);
        EXPECT_EQ(coded.size(), c.size) << c.name << " words " << c.words;
        EXPECT_EQ(fingerprint(coded), c.hash) << c.name << " words " << c.words;
        Bytes back;
        ASSERT_EQ(rig.decode(coded, back, in.size(), c.words), static_cast<int32_t>(in.size()));
        EXPECT_EQ(back, in);
    }
}

TEST(RepeatPinned, HistoryLzpOutputs) {
    // Five queued 20000-byte pieces of a text, flushed, then a part of it
    // coded; word mode with alignment, order-3 without.
    const Bytes text = corpusFile("alice29.txt");
    struct Case {
        bool words;
        size_t size;
        uint64_t hash;
    };
    for (const Case& c : {Case{false, 29547, 0xbf7e88cb827680a0ull}, Case{true, 29112, 0xda2c4f9e0633298bull}}) {
        HistoryLzp h(c.words, 1 << 16);
        h.configure(4, c.words, 0);
        for (size_t at = 0; at < 100000; at += 20000) h.submit(text.data() + at, 20000, 0);
        h.flush();
        const Bytes in = slice(text, 5000, 40000);
        Bytes coded(in.size());
        coded.resize(h.encode(in.data(), coded.data(), 40000, 40000));
        EXPECT_EQ(coded.size(), c.size) << "words " << c.words;
        EXPECT_EQ(fingerprint(coded), c.hash) << "words " << c.words;
        Bytes out(in.size());
        ASSERT_EQ(h.decode(coded.data(), out.data(), static_cast<uint32_t>(coded.size()), 40000), 40000);
        EXPECT_EQ(out, in);
    }
}
