// Audio coder: round trips of synthetic PCM through the three sample coders,
// the decline rules, the side-stream contract shared with other coders, the
// LMS filter against its definition, and damaged coded input.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "coding/BitBuffer.h"
#include "common/recording_coder.h"
#include "common/sha256_hex.h"
#include "models/Audio.h"
#include "models/AudioSampleCoder.h"
#include "pcm_data.h"
#include "stream/BitStreamWrap.h"

using namespace pcmtest;

namespace {

constexpr uint32_t Basic = 0;
constexpr uint32_t Improved = 1;
constexpr uint32_t Advanced = 2;
constexpr uint32_t Methods[] = {Basic, Improved, Advanced};

using Direction = AudioCoder::Direction;

struct Coded {
    int32_t result = -1;
    Bytes out;   // tail bytes and size field
    Bytes side;  // side bytes, lowest address first
};

// Codes one segment the way the segment coder does: the side stream grows
// down from the end of a buffer, limited to `room` bytes.
Coded encodeSegment(uint32_t method, const Bytes& pcm, uint32_t format, size_t room = SIZE_MAX) {
    AudioCoder coder(method, Direction::Encoding);
    Bytes memory(pcm.size() + 16, 0xCD);
    BitBuffer side(memory.data(), memory.size(), true);
    side.limit(std::min(room, pcm.size()));
    coder.setSideStream(&side);
    Coded c;
    c.out.assign(8, 0xEE);
    c.result = coder.encode(pcm.data(), static_cast<uint32_t>(pcm.size()), c.out.data(), format);
    c.out.resize(c.result > 0 ? static_cast<size_t>(c.result) : 0);
    side.flush();
    c.side.assign(side.data(), side.data() + side.length());
    return c;
}

struct Decoded {
    int32_t result = -1;
    Bytes pcm;
};

Decoded decodeSegment(uint32_t method, const Coded& c, size_t n, uint32_t format) {
    AudioCoder coder(method, Direction::Decoding);
    Bytes side = c.side;
    BitBuffer reader(side.empty() ? nullptr : side.data(), side.size(), true);
    coder.setSideStream(&reader);
    Decoded d;
    d.pcm.assign(n, 0);
    d.result = coder.decode(c.out.data(), static_cast<uint32_t>(c.out.size()), static_cast<uint32_t>(n),
                            d.pcm.data(), format);
    return d;
}

uint32_t sizeField(const Coded& c, uint32_t tail) {
    const uint8_t* p = c.out.data() + tail;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Encodes and, when accepted, checks that decoding restores every byte and
// consumes exactly the tail and size field. Returns whether it was accepted.
bool roundTrip(uint32_t method, const Bytes& pcm, uint32_t format, const std::string& what) {
    const Coded c = encodeSegment(method, pcm, format);
    if (c.result < 0) return false;
    const uint32_t tail = static_cast<uint32_t>(pcm.size() & 3);
    EXPECT_EQ(c.result, static_cast<int32_t>(tail + 4)) << what;
    EXPECT_EQ(sizeField(c, tail), c.side.size()) << what;
    EXPECT_TRUE(std::equal(c.out.begin(), c.out.begin() + tail, pcm.end() - tail)) << what;
    const Decoded d = decodeSegment(method, c, pcm.size(), format);
    EXPECT_EQ(d.result, c.result) << what;
    EXPECT_TRUE(d.pcm == pcm) << what;
    return true;
}

std::string label(uint32_t method, uint32_t format, const char* wave, size_t n) {
    return "method " + std::to_string(method) + " format " + std::to_string(format) + " " + wave + " n " +
           std::to_string(n);
}

// Samples followed by 0..3 bytes that do not make up a whole frame.
Bytes withTail(Bytes pcm, uint32_t tail, uint32_t seed) {
    const Bytes extra = randomBytes(tail, seed);
    pcm.insert(pcm.end(), extra.begin(), extra.end());
    return pcm;
}

}  // namespace

// ------------------------------------------------------------ round trips

TEST(AudioRoundTrip, EveryMethodFormatAndWaveform) {
    const Wave waves[] = {Wave::Sine, Wave::Silence, Wave::Square, Wave::Clipped, Wave::Chirp, Wave::Mixed};
    for (uint32_t method : Methods) {
        for (uint32_t format = 0; format < 4; ++format) {
            for (Wave wave : waves) {
                const uint32_t tail = (method + format + static_cast<uint32_t>(wave)) % 4;
                const Bytes pcm = withTail(makePcm(format, 24000 / bytesPerFrame(format), wave, format), tail, 7);
                const std::string what = label(method, format, waveName(wave), pcm.size());
                EXPECT_TRUE(roundTrip(method, pcm, format, what)) << what << " declined";
            }
        }
    }
}

TEST(AudioRoundTrip, LongSegmentsCrossManyBlocksAndHistoryRolls) {
    // 16-bit stereo: 60000 pairs, about 60 working blocks per segment.
    const Bytes stereo = makePcm(3, 60000, Wave::Chirp, 3, 0.5);
    const Bytes mono = makePcm(0, 150000, Wave::Sine, 4, 0.4);
    for (uint32_t method : Methods) {
        EXPECT_TRUE(roundTrip(method, stereo, 3, label(method, 3, "chirp", stereo.size())));
        EXPECT_TRUE(roundTrip(method, mono, 0, label(method, 0, "sine", mono.size())));
    }
}

TEST(AudioRoundTrip, LengthsAroundEveryThreshold) {
    // Segment minimum, budget switch at 0x4000, 2048-value working blocks.
    const uint32_t lengths[] = {256,  257,  258,  259,  260,  1001, 2047, 2048,   2049,   2050,   4095,
                                4096, 4097, 4099, 8191, 8192, 8193, 16383, 16384, 16385, 16387, 24577};
    for (uint32_t method : {Basic, Advanced}) {
        for (uint32_t format = 0; format < 4; ++format) {
            uint32_t accepted = 0;
            for (uint32_t n : lengths) {
                const Bytes full = makePcm(format, 24577 / bytesPerFrame(format) + 1, Wave::Sine, n, 0.3);
                const Bytes pcm(full.begin(), full.begin() + n);
                accepted += roundTrip(method, pcm, format, label(method, format, "sine", n));
            }
            EXPECT_GE(accepted, 18u) << "method " << method << " format " << format;
        }
    }
}

TEST(AudioRoundTrip, SampleLimitsAndEightBitMidpoint) {
    // Full-scale square waves hit both limits; 0x80 is the 8-bit zero.
    for (uint32_t method : Methods) {
        for (uint32_t format = 0; format < 4; ++format) {
            Bytes pcm;
            const uint32_t frameBytes = bytesPerFrame(format);
            for (uint32_t i = 0; i < 9000 / frameBytes; ++i) {
                const bool high = (i / 37) % 2 != 0;
                for (uint32_t b = 0; b < frameBytes; ++b) {
                    uint8_t v;
                    if (format & 1)
                        v = (b & 1) ? (high ? 0x7F : 0x80) : (high ? 0xFF : 0x00);
                    else
                        v = high ? 0xFF : 0x00;
                    pcm.push_back(v);
                }
            }
            EXPECT_TRUE(roundTrip(method, pcm, format, label(method, format, "limits", pcm.size())));
        }
        const Bytes midpoint(5000, 0x80);
        const Coded c = encodeSegment(method, midpoint, 0);
        ASSERT_GE(c.result, 0);
        EXPECT_TRUE(decodeSegment(method, c, midpoint.size(), 0).pcm == midpoint);
    }
}

TEST(AudioRoundTrip, ZeroRunsOfEveryLengthNearTheMinimum) {
    // Bursts of small noise separated by k zero frames; the runs start and
    // end at all offsets, also across the 2048-value blocks.
    for (uint32_t format : {1u, 3u}) {
        std::mt19937 rng(format);
        Bytes pcm;
        const uint32_t frameBytes = bytesPerFrame(format);
        for (uint32_t round = 0; round < 3; ++round) {
            for (uint32_t k = 1; k < 40; ++k) {
                for (uint32_t i = 0; i < 3 + rng() % 5; ++i)
                    for (uint32_t b = 0; b < frameBytes; b += 2) {
                        const int16_t v = static_cast<int16_t>(static_cast<int32_t>(rng() % 61) - 30);
                        pcm.push_back(static_cast<uint8_t>(v));
                        pcm.push_back(static_cast<uint8_t>(v >> 8));
                    }
                pcm.insert(pcm.end(), static_cast<size_t>(k) * frameBytes, 0);
            }
            pcm.insert(pcm.end(), (2048 + 5 * round) * 2, 0);
        }
        for (uint32_t method : Methods)
            EXPECT_TRUE(roundTrip(method, pcm, format, label(method, format, "runs", pcm.size())));
    }
}

TEST(AudioRoundTrip, SilenceCodesToAlmostNothingWithZeroRuns) {
    const Bytes silence(65536, 0);
    const Coded basic = encodeSegment(Basic, silence, 3);
    const Coded advanced = encodeSegment(Advanced, silence, 3);
    ASSERT_GE(basic.result, 0);
    ASSERT_GE(advanced.result, 0);
    // Basic still spends two raw bits per value; runs take a few bytes per block.
    EXPECT_GT(basic.side.size(), 65536u / 2 / 4);
    EXPECT_LT(advanced.side.size(), 400u);
    EXPECT_TRUE(decodeSegment(Advanced, advanced, silence.size(), 3).pcm == silence);
}

// Stereo zero runs used to leave only the block's last pair; archives
// written so still decode. These are the coded bytes of 1200 silent 16-bit
// stereo frames in that form (runs of 1014 and 175 pairs closing the two
// blocks).
TEST(AudioRoundTrip, OlderStereoRunsLeavingOnePairStillDecode) {
    Coded old;
    old.result = 4;
    old.out = {0x00, 0x00, 0x00, 0x0F};
    old.side = {0xFF, 0xFF, 0xED, 0x98, 0x00, 0xE3, 0xCB, 0x01, 0xD3, 0xC6, 0x83, 0xE3, 0x16, 0x00, 0x00};
    const Bytes silence(4800, 0);
    for (uint32_t method : {Improved, Advanced}) {
        const Decoded d = decodeSegment(method, old, silence.size(), 3);
        EXPECT_EQ(d.result, 4) << method;
        EXPECT_TRUE(d.pcm == silence) << method;
        EXPECT_NE(encodeSegment(method, silence, 3).side, old.side) << method;
    }
}

// ----------------------------------------------------------- segment rules

TEST(AudioCoder, StereoSixteenBitOf1001BytesKeepsOneTailByte) {
    const Bytes pcm = withTail(makePcm(3, 250, Wave::Sine, 1, 0.2), 1, 99);
    ASSERT_EQ(pcm.size(), 1001u);
    const Coded c = encodeSegment(Advanced, pcm, 3);
    ASSERT_EQ(c.result, 5);
    EXPECT_EQ(c.out[0], pcm[1000]);
    EXPECT_EQ(sizeField(c, 1), c.side.size());
    const Decoded d = decodeSegment(Advanced, c, pcm.size(), 3);
    EXPECT_EQ(d.result, 5);
    EXPECT_TRUE(d.pcm == pcm);
}

TEST(AudioCoder, DeclinesShortSegmentsBadFormatsAndNoise) {
    const Bytes silence(4000, 0);
    for (uint32_t method : Methods) {
        EXPECT_EQ(encodeSegment(method, Bytes(255, 0), 1).result, -1);
        EXPECT_GE(encodeSegment(method, Bytes(256, 0), 1).result, 0);
        EXPECT_EQ(encodeSegment(method, silence, 4).result, -1);
        for (uint32_t format = 0; format < 4; ++format) {
            const Coded noise = encodeSegment(method, randomBytes(20000, format), format);
            EXPECT_EQ(noise.result, -1);
            EXPECT_TRUE(noise.side.empty());
        }
    }
}

TEST(AudioCoder, RoomForExactlyTheCodedBytesIsEnough) {
    for (uint32_t method : Methods) {
        const Bytes pcm = makePcm(1, 6000, Wave::Chirp, 5, 0.7);
        const Coded c = encodeSegment(method, pcm, 1);
        ASSERT_GE(c.result, 0);
        const uint32_t n = static_cast<uint32_t>(pcm.size());
        EXPECT_LE(c.side.size() + 8, n - n / 7);
        const Coded exact = encodeSegment(method, pcm, 1, c.side.size());
        EXPECT_EQ(exact.result, c.result);
        EXPECT_TRUE(exact.side == c.side);
        const Coded tight = encodeSegment(method, pcm, 1, c.side.size() - 1);
        EXPECT_EQ(tight.result, -1);
        EXPECT_TRUE(tight.side.empty());
    }
}

TEST(AudioCoder, DeclinedSegmentLeavesTheSideStreamExactlyAsItWas) {
    for (uint32_t method : Methods) {
        AudioCoder coder(method, Direction::Encoding);
        Bytes memory(50000, 0);
        BitBuffer side(memory.data(), memory.size(), true);
        side.limit(40000);
        {
            BitStreamWrap wrap(1, side);
            for (int i = 0; i < 5; ++i) wrap.putByte(0x30 + i);  // leaves two bytes pending
        }
        coder.setSideStream(&side);
        const BitBuffer before = side;
        uint8_t out[8];
        const Bytes noise = randomBytes(30000, method);
        EXPECT_EQ(coder.encode(noise.data(), 30000, out, 1), -1);
        EXPECT_EQ(side.cur, before.cur);
        EXPECT_EQ(side.end, before.end);
        EXPECT_EQ(side.acc, before.acc);
        EXPECT_EQ(side.count, before.count);
        // Not enough room for a compressible segment either.
        const Bytes sine = makePcm(1, 15000, Wave::Sine, 2);
        side.limit(40);
        const BitBuffer limited = side;
        EXPECT_EQ(coder.encode(sine.data(), 30000, out, 1), -1);
        EXPECT_EQ(side.cur, limited.cur);
        EXPECT_EQ(side.end, limited.end);
        EXPECT_EQ(side.count, limited.count);
    }
}

TEST(AudioCoder, SegmentsShareTheSideStreamWithOtherCodedBytes) {
    // Bytes of other coders (pending in the accumulator), audio, a declined
    // segment, more bytes and audio again: the decoder reads them in order.
    for (uint32_t method : Methods) {
        const Bytes first = makePcm(2, 6000, Wave::Sine, 1, 0.5);
        const Bytes noise = randomBytes(9000, 3);
        const Bytes second = withTail(makePcm(1, 7000, Wave::Chirp, 2, 0.5), 3, 4);
        Bytes memory(60000, 0);
        BitBuffer side(memory.data(), memory.size(), true);
        AudioCoder enc(method, Direction::Encoding);
        enc.setSideStream(&side);
        uint8_t out1[8], out2[8], out3[8];
        {
            BitStreamWrap wrap(1, side);
            for (int i = 0; i < 5; ++i) wrap.putByte(0xA0 + i);
        }
        ASSERT_EQ(enc.encode(first.data(), static_cast<uint32_t>(first.size()), out1, 2), 4);
        ASSERT_EQ(enc.encode(noise.data(), static_cast<uint32_t>(noise.size()), out2, 1), -1);
        {
            BitStreamWrap wrap(1, side);
            for (int i = 0; i < 7; ++i) wrap.putByte(0xB0 + i);
        }
        ASSERT_EQ(enc.encode(second.data(), static_cast<uint32_t>(second.size()), out3, 1), 7);
        side.flush();
        Bytes coded(side.data(), side.data() + side.length());

        BitBuffer reader(coded.data(), coded.size(), true);
        AudioCoder dec(method, Direction::Decoding);
        dec.setSideStream(&reader);
        {
            BitStreamWrap wrap(0, reader);
            for (int i = 0; i < 5; ++i) EXPECT_EQ(wrap.getByte(), 0xA0 + i);
        }
        Bytes got1(first.size()), got2(second.size());
        EXPECT_EQ(dec.decode(out1, 4, static_cast<uint32_t>(first.size()), got1.data(), 2), 4);
        {
            BitStreamWrap wrap(0, reader);
            for (int i = 0; i < 7; ++i) EXPECT_EQ(wrap.getByte(), 0xB0 + i);
        }
        EXPECT_EQ(dec.decode(out3, 7, static_cast<uint32_t>(second.size()), got2.data(), 1), 7);
        EXPECT_TRUE(got1 == first) << "method " << method;
        EXPECT_TRUE(got2 == second) << "method " << method;
        EXPECT_EQ(reader.length(), coded.size());
    }
}

TEST(AudioCoder, OneCoderObjectCodesSegmentsIndependently) {
    // Nothing carries from one segment to the next: the second segment's
    // bytes are those it gets from a fresh coder.
    const Bytes a = makePcm(3, 5000, Wave::Sine, 1);
    const Bytes b = makePcm(3, 5000, Wave::Chirp, 2);
    for (uint32_t method : Methods) {
        AudioCoder coder(method, Direction::Encoding);
        Bytes memory(40000, 0);
        BitBuffer side(memory.data(), memory.size(), true);
        coder.setSideStream(&side);
        uint8_t out[8];
        ASSERT_EQ(coder.encode(a.data(), static_cast<uint32_t>(a.size()), out, 3), 4);
        const size_t afterFirst = side.length();
        ASSERT_EQ(coder.encode(b.data(), static_cast<uint32_t>(b.size()), out, 3), 4);
        side.flush();
        const Bytes both(side.data(), side.data() + side.length());
        const Coded alone = encodeSegment(method, b, 3);
        ASSERT_EQ(both.size(), afterFirst + alone.side.size());
        EXPECT_TRUE(std::equal(alone.side.begin(), alone.side.end(), both.begin()));
    }
}

TEST(AudioCoder, DecoderRejectsBadArguments) {
    const Bytes pcm = makePcm(1, 3000, Wave::Sine, 8);
    const Coded c = encodeSegment(Improved, pcm, 1);
    ASSERT_EQ(c.result, 4);
    AudioCoder dec(Improved, Direction::Decoding);
    Bytes side = c.side;
    Bytes out(pcm.size());
    auto decodeWith = [&](const uint8_t* src, uint32_t srcLen, uint32_t n, uint32_t format) {
        BitBuffer reader(side.data(), side.size(), true);
        dec.setSideStream(&reader);
        return dec.decode(src, srcLen, n, out.data(), format);
    };
    EXPECT_EQ(decodeWith(c.out.data(), 4, 0, 1), 0);
    EXPECT_EQ(decodeWith(c.out.data(), 4, 6000, 4), -1);
    EXPECT_EQ(decodeWith(c.out.data(), 4, 2, 1), -1);  // one value
    EXPECT_EQ(decodeWith(c.out.data(), 4, 3, 1), -1);  // only tail bytes
    EXPECT_EQ(decodeWith(c.out.data(), 3, 6000, 1), -1);
    const uint8_t tooLong[4] = {0, 0, 0xFF, 0xFF};
    const uint8_t tooShort[4] = {0, 0, 0, 3};
    EXPECT_EQ(decodeWith(tooLong, 4, 6000, 1), -1);
    EXPECT_EQ(decodeWith(tooShort, 4, 6000, 1), -1);
    EXPECT_EQ(decodeWith(c.out.data(), 4, 6000, 1), 4);
    EXPECT_TRUE(out == pcm);
    AudioCoder wrongSide(Improved, Direction::Encoding);
    EXPECT_EQ(wrongSide.decode(c.out.data(), 4, 6000, out.data(), 1), -1);
}

TEST(AudioCoder, DecoderRecoversAfterADamagedSegment) {
    // The decoder object lives across blocks: a failed segment must not
    // spoil the next one.
    const Bytes pcm = makePcm(3, 4000, Wave::Sine, 6);
    for (uint32_t method : Methods) {
        const Coded good = encodeSegment(method, pcm, 3);
        ASSERT_EQ(good.result, 4);
        Coded bad = good;
        for (size_t i = bad.side.size() - 12; i < bad.side.size(); ++i) bad.side[i] ^= 0x5A;
        AudioCoder dec(method, Direction::Decoding);
        Bytes out(pcm.size());
        Bytes badSide = bad.side, goodSide = good.side;
        BitBuffer badReader(badSide.data(), badSide.size(), true);
        dec.setSideStream(&badReader);
        EXPECT_EQ(dec.decode(bad.out.data(), 4, static_cast<uint32_t>(pcm.size()), out.data(), 3), -1);
        BitBuffer goodReader(goodSide.data(), goodSide.size(), true);
        dec.setSideStream(&goodReader);
        EXPECT_EQ(dec.decode(good.out.data(), 4, static_cast<uint32_t>(pcm.size()), out.data(), 3), 4);
        EXPECT_TRUE(out == pcm) << "method " << method;
    }
}

TEST(AudioCoder, CorpusBytesTakenAsAudioDeclineOrRoundTrip) {
    for (const char* name : CorpusNames) {
        Bytes data = corpusFile(name);
        ASSERT_FALSE(data.empty()) << name;
        data.resize(std::min<size_t>(data.size(), 24000));
        for (uint32_t format = 0; format < 4; ++format)
            for (uint32_t method : {Basic, Advanced}) roundTrip(method, data, format, label(method, format, name, data.size()));
    }
}

// --------------------------------------------------------------- damage

TEST(AudioDamage, CorruptedCodedDataFailsCleanly) {
    uint32_t detected = 0;
    uint32_t trials = 0;
    for (uint32_t seed = 0; seed < 240; ++seed) {
        std::mt19937 rng(seed);
        const uint32_t method = seed % 3;
        const uint32_t format = (seed / 3) % 4;
        const Wave wave = (seed & 1) ? Wave::Mixed : Wave::Sine;
        const Bytes pcm = withTail(makePcm(format, 9000 / bytesPerFrame(format), wave, seed, 0.5), seed % 4, seed);
        Coded c = encodeSegment(method, pcm, format);
        ASSERT_GE(c.result, 0) << seed;
        switch (seed % 4) {
            case 0:  // a few flipped bytes anywhere in the side bytes
                for (uint32_t i = 0; i < 1 + rng() % 4; ++i) c.side[rng() % c.side.size()] ^= uint8_t(1 + rng() % 255);
                break;
            case 1:  // a run of random bytes in the range-coded part
                for (size_t i = c.side.size() - 1 - rng() % 16, k = 0; k < 8 && i > 0; --i, ++k)
                    c.side[i] = static_cast<uint8_t>(rng());
                break;
            case 2:  // side bytes cut short
                c.side.erase(c.side.begin(), c.side.begin() + 1 + rng() % (c.side.size() / 2));
                break;
            case 3: {  // a different size field
                const uint32_t tail = seed % 4;
                const uint32_t delta = 1 + rng() % 9;
                uint32_t total = sizeField(c, tail) + ((rng() & 1) ? delta : 0u - delta);
                for (int b = 0; b < 4; ++b) c.out[tail + b] = static_cast<uint8_t>(total >> (24 - 8 * b));
                break;
            }
        }
        const Decoded d = decodeSegment(method, c, pcm.size(), format);
        ++trials;
        if (d.result < 0) ++detected;
        if (seed % 4 >= 2) {
            EXPECT_EQ(d.result, -1) << "seed " << seed;
        }
    }
    // Flipped raw bits can go unnoticed; most damage cannot.
    EXPECT_GT(detected, trials * 3 / 4);
}

TEST(AudioDamage, RandomSideBytesNeverCrashTheDecoder) {
    for (uint32_t seed = 0; seed < 150; ++seed) {
        const uint32_t method = seed % 3;
        const uint32_t format = (seed / 3) % 4;
        Coded c;
        c.side = randomBytes(64 + seed * 37, seed);
        const uint32_t total = static_cast<uint32_t>(c.side.size() - seed % 5);
        c.out = {static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16), static_cast<uint8_t>(total >> 8),
                 static_cast<uint8_t>(total)};
        const Decoded d = decodeSegment(method, c, 4000 + 4 * seed, format);
        EXPECT_EQ(d.result, -1) << "seed " << seed;
    }
}

// ------------------------------------------------------- building blocks

TEST(AudioBlocks, WrapIntoReducesModuloTwiceTheRange) {
    struct Case {
        int32_t v;
        uint32_t range;
        int32_t want;
    } cases[] = {{5, 128, 5},           {127, 128, 127},      {128, 128, -128}, {-128, 128, -128},
                 {-129, 128, 127},      {300, 128, 44},       {65535, 32768, -1}, {-65537, 65536, 65535},
                 {INT32_MAX, 65536, -1}, {INT32_MIN, 65536, 0}};
    for (const Case& c : cases) EXPECT_EQ(Audio::wrapInto(c.v, c.range), c.want) << c.v << " " << c.range;
}

TEST(AudioBlocks, FilterOrdersRoundUpToMultiplesOfEight) {
    const uint32_t requested[] = {1, 8, 9, 48, 95, 96, 97, 500};
    const uint32_t order[] = {8, 8, 16, 48, 96, 96, 96, 96};
    for (size_t i = 0; i < std::size(requested); ++i) EXPECT_EQ(Audio::lmsOrder(requested[i]), order[i]);
    EXPECT_EQ(Audio::secondLmsOrder(8), 8u);
    EXPECT_EQ(Audio::secondLmsOrder(48), 32u);
    EXPECT_EQ(Audio::secondLmsOrder(96), 64u);
}

TEST(AudioBlocks, SignStatisticPassesNinetySixAfterEightRepeats) {
    Audio::SampleCoder::Extended::SignState sign;
    const uint32_t expected[] = {5, 12, 20, 30, 43, 59, 79, 104};
    for (uint32_t want : expected) {
        EXPECT_FALSE(sign.modelled());
        sign.note(0);
        EXPECT_EQ(sign.statistic, want);
    }
    EXPECT_TRUE(sign.modelled());
    sign.note(1);
    EXPECT_EQ(sign.statistic, 78u);
    EXPECT_EQ(sign.previous, 1u);

    // The statistic is unsigned 32-bit and wraps; it is not capped. The
    // 86th equal sign in a row takes it from 3621042302 to 231335587.
    Audio::SampleCoder::Extended::SignState longRun;
    for (int i = 0; i < 85; ++i) longRun.note(0);
    EXPECT_EQ(longRun.statistic, 3621042302u);
    longRun.note(0);
    EXPECT_EQ(longRun.statistic, 231335587u);
}

namespace {

// Codes one block of n zero values with a fresh Extended coder and returns
// the length of the zero run it wrote, read back from the raw bits: the
// sign bits of the first `rawSigns` values (sent raw until the sign
// statistic passes 96), then the 6 raw bits of the run's escape, which for
// runs of 73 to 135 hold run - 73.
uint32_t zeroRunOfABlock(bool stereo, uint32_t n, uint32_t rawSigns) {
    RecordingCoder entropy;
    Bytes memory(64, 0);
    BitBuffer raw(memory.data(), memory.size(), false);
    Audio::SampleCoder::Extended::Encoder encoder(entropy, raw, 48, 2);
    encoder.start(16);
    std::vector<int32_t> values(n, 0);
    if (stereo)
        encoder.codeStereo(values.data(), n);
    else
        encoder.codeMono(values.data(), n);
    raw.flush();
    BitBuffer back(memory.data(), raw.length(), false);
    for (uint32_t i = 0; i < rawSigns; ++i) EXPECT_EQ(back.getBit(), 1u) << "sign " << i;
    return back.getBits(6) + 73;
}

}  // namespace

// Signs are modelled from the tenth value (mono) or pair (stereo) on, where
// the run starts. A mono run stops short of the block's last value; a
// stereo run leaves the block's last two pairs.
TEST(AudioBlocks, ZeroRunClosingABlock) {
    EXPECT_EQ(zeroRunOfABlock(false, 108, 9), 108u - 9 - 1);
    EXPECT_EQ(zeroRunOfABlock(true, 2 * 108, 2 * 9), 108u - 9 - 2);
    EXPECT_EQ(zeroRunOfABlock(true, 2 * 100, 2 * 9), 100u - 9 - 2);
}

namespace {

// The LMS filter as defined: plain arrays shifted on every push.
struct ReferenceLms {
    uint32_t n;
    std::vector<int32_t> w, h;
    explicit ReferenceLms(uint32_t order) : n(order), w(order, 0), h(order, 0) {}
    int32_t predict(int32_t x) {
        const int32_t previous = h[0];
        for (uint32_t k = n - 1; k >= 2; --k) h[k] = h[k - 1];
        h[1] = static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(previous));
        h[0] = x;
        uint32_t p = 0;
        for (uint32_t g = 0; 8 * g < n; ++g) {
            uint32_t part = 0;
            for (uint32_t k = 8 * g; k < 8 * g + 8; ++k) part += static_cast<uint32_t>(w[k]) * static_cast<uint32_t>(h[k]);
            p += static_cast<uint32_t>(static_cast<int32_t>(part) >> std::min<uint32_t>(g, 4));
        }
        return static_cast<int32_t>(p);
    }
    void update(int32_t e) {
        const int32_t dir = (e > 0) - (e < 0);
        for (uint32_t k = 0; k < n; ++k) w[k] += dir * ((h[k] > 0) - (h[k] < 0));
    }
};

}  // namespace

TEST(AudioBlocks, LmsFilterMatchesItsDefinitionAcrossHistoryRolls) {
    for (uint32_t order : {8u, 32u, 48u, 64u, 96u}) {
        std::mt19937 rng(order);
        Audio::LmsFilter filter(order);
        ReferenceLms reference(order);
        int32_t x = 0;
        for (int i = 0; i < 3000; ++i) {
            x = Audio::wrapInto(x + static_cast<int32_t>(rng() % 2001) - 1000, 32768);
            ASSERT_EQ(filter.predict(x), reference.predict(x)) << "order " << order << " step " << i;
            const int32_t e = static_cast<int32_t>(rng() % 3) - 1;
            filter.update(e);
            reference.update(e);
        }
        filter.reset();
        ReferenceLms fresh(order);
        EXPECT_EQ(filter.predict(77), fresh.predict(77));
    }
}

// ----------------------------------------------------------- pinned output

namespace {

// The first 8 bytes of the hash are enough to pin an output.
std::string digest(const Bytes& a, const Bytes& b) { return kyttest::sha256Hex({a, b}, 8); }

}  // namespace

// The encoder's output is part of the archive format, and round trips cannot
// see a change made to both sides. These digests (first 8 bytes of SHA-256
// over the tail and size field, then the side bytes) were checked against a
// separate plain implementation of the format written from its description.
// The inputs hold zero runs (with escapes, and runs that stop short of a
// working block's last value or pair, also from a block's first pair) and
// sign statistics that wrap past 2^32; each of these readings changes digests.
// Run with KYT_GOLDEN_PRINT=1 to print the table afresh (only when a format
// change is intended).
TEST(AudioPinned, CodedBytesOfEveryMethodAndFormat) {
    struct Case {
        uint32_t method;
        uint32_t format;
        Wave wave;
        uint32_t frames;
        const char* digest;
    };
    const Case cases[] = {
        {Basic, 0, Wave::Mixed, 9000, "5526e02b4a99eac5"},
        {Basic, 1, Wave::Chirp, 7000, "988e986ee586b474"},
        {Basic, 2, Wave::Sine, 5000, "9cb998c9cca79cf8"},
        {Basic, 3, Wave::Mixed, 9000, "293c54e77989420f"},
        {Improved, 0, Wave::Chirp, 7000, "54a41eda478ed641"},
        {Improved, 1, Wave::Mixed, 9000, "3dde67f84791c7de"},
        {Improved, 2, Wave::Mixed, 9000, "3ff395e5fd75d2bc"},
        {Improved, 3, Wave::Square, 5000, "5ccaaeed06d6a4ff"},
        {Advanced, 0, Wave::Mixed, 9000, "a577fdc87155a3df"},
        {Advanced, 1, Wave::Sine, 7000, "2931141367199d2d"},
        {Advanced, 2, Wave::Chirp, 5000, "5313422cf3ece6fc"},
        {Advanced, 3, Wave::Mixed, 9000, "d5ed792e88807692"},
        {Advanced, 3, Wave::Silence, 3000, "645acb581e35acd9"},
        {Improved, 1, Wave::Silence, 5000, "984d7588ff76852b"},
    };
    const bool print = std::getenv("KYT_GOLDEN_PRINT") != nullptr;
    for (const Case& k : cases) {
        const uint32_t tail = (k.method + k.format + k.frames) % 4;
        const Bytes pcm = withTail(makePcm(k.format, k.frames, k.wave, k.frames, 0.5), tail, k.format);
        const std::string what = label(k.method, k.format, waveName(k.wave), pcm.size());
        const Coded c = encodeSegment(k.method, pcm, k.format);
        ASSERT_GE(c.result, 0) << what;
        const std::string got = digest(c.out, c.side);
        if (print)
            std::printf("%s: %s\n", what.c_str(), got.c_str());
        else
            EXPECT_EQ(got, k.digest) << what;
        EXPECT_TRUE(decodeSegment(k.method, c, pcm.size(), k.format).pcm == pcm) << what;
    }
}
