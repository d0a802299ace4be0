// Raw PCM detector and phase estimate: audio of each format is found with
// its range, inside other data and in WAVE files; text, binaries, noise and
// runs are not taken for audio.
#include <gtest/gtest.h>

#include "models/Audio.h"
#include "pcm_data.h"

using namespace pcmtest;

namespace {

// Signals that the detector's thresholds accept in every window.
Bytes detectable(uint32_t format, uint32_t bytes, uint32_t seed) {
    // The division drops a partial frame, so byte counts should be multiples of 4 to come out
    // exact in each format: 200000 bytes are 50000 frames of 16-bit stereo.
    const uint32_t frames = bytes / bytesPerFrame(format);
    switch (format) {
        case Audio::Mono8: return resonantNoise(format, frames, 0.291, 0.90, 0.20, seed);
        case Audio::Mono16: return slowTones(format, frames, 0.2, 40.0, seed);
        case Audio::Stereo8: return resonantNoise(format, frames, 0.186, 0.95, 0.10, seed);
        // Stereo16 takes this branch, and so would a value outside the four formats.
        default: return resonantNoise(format, frames, 0.1, 0.98, 0.05, seed);
    }
}

// The format is signed because -1 stands for "not audio". The range is half open: end is the
// offset just after the last audio byte.
struct Found {
    int32_t format;
    uint32_t start = 0;
    uint32_t end = 0;
};

Found detectIn(const Bytes& data) {
    Found f;
    f.format = Audio::detect(data.data(), static_cast<uint32_t>(data.size()), f.start, f.end);
    return f;
}

}  // namespace

// 200000 is not a multiple of the 2048-byte window grid, so this also checks that a range reaching
// the last window runs on to the very end of the data.
TEST(AudioDetect, FindsEachFormatOverTheWholeRange) {
    for (uint32_t format = 0; format < 4; ++format) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            const Bytes pcm = detectable(format, 200000, seed);
            const Found f = detectIn(pcm);
            EXPECT_EQ(f.format, static_cast<int32_t>(format)) << "format " << format << " seed " << seed;
            EXPECT_EQ(f.start, 0u);
            EXPECT_EQ(f.end, pcm.size());
        }
    }
}

TEST(AudioDetect, RangeInsideOtherDataIsCutAtWindows) {
    const Bytes text = corpusFile("alice29.txt");
    ASSERT_GT(text.size(), 30000u);
    for (uint32_t format = 0; format < 4; ++format) {
        const Bytes pcm = detectable(format, 100000, 1);
        Bytes mixed(text.begin(), text.begin() + 10000);
        mixed.insert(mixed.end(), pcm.begin(), pcm.end());
        mixed.insert(mixed.end(), text.begin() + 20000, text.begin() + 30000);
        const Found f = detectIn(mixed);
        ASSERT_EQ(f.format, static_cast<int32_t>(format));
        // The first window wholly inside the samples, and the window where
        // the text takes over again.
        EXPECT_EQ(f.start, 10240u);
        // The samples fill bytes 10000 to 110000. Both limits fall on multiples of 2048: 5 * 2048
        // = 10240 is the first one past 10000, and the window from 53 * 2048 = 108544 to 110592
        // already takes in text from byte 110000.
        EXPECT_EQ(f.end, 108544u);
    }
}

TEST(AudioDetect, WaveFilesWithCanonicalAndExtendedHeaders) {
    for (uint32_t format = 0; format < 4; ++format) {
        const Bytes pcm = detectable(format, 200000, 1);
        const Found plain = detectIn(makeWav(format, pcm));
        EXPECT_EQ(plain.format, static_cast<int32_t>(format));
        // The 44 header bytes may cost the first window but no more than that, so either 0 or 2048
        // passes.
        EXPECT_LE(plain.start, 2048u);
        EXPECT_EQ(plain.end, pcm.size() + 44);
        // A text chunk before the samples keeps the first windows out.
        const Bytes withList = makeWav(format, pcm, listChunk(3001));
        const Found listed = detectIn(withList);
        EXPECT_EQ(listed.format, static_cast<int32_t>(format));
        // The list chunk ends a little past byte 3000, inside the second 2048-byte window, so the
        // first window free of it starts at 4096.
        EXPECT_EQ(listed.start, 4096u);
        EXPECT_EQ(listed.end, withList.size());
    }
}

TEST(AudioDetect, OtherDataIsNotAudio) {
    for (const char* name : CorpusNames) {
        const Bytes data = corpusFile(name);
        ASSERT_FALSE(data.empty()) << name;
        EXPECT_EQ(detectIn(data).format, -1) << name;
    }
    EXPECT_EQ(detectIn(randomBytes(100000, 1)).format, -1);
    EXPECT_EQ(detectIn(Bytes(100000, 0x80)).format, -1);
    EXPECT_EQ(detectIn(Bytes(100000, 0)).format, -1);
    // A repeating unit is perfectly predictable from the bytes one period back, yet must be
    // refused, also when the period equals a frame size (2 or 4). The period doubles as the random
    // seed.
    for (uint32_t period : {2u, 3u, 4u, 7u, 64u}) {
        const Bytes unit = randomBytes(period, period);
        Bytes data(100000);
        for (size_t i = 0; i < data.size(); ++i) data[i] = unit[i % period];
        EXPECT_EQ(detectIn(data).format, -1) << "period " << period;
    }
    // Window ends at every alignment: nothing is read beyond n.
    for (uint32_t n : {4096u, 4097u, 6143u, 6144u, 6145u, 8191u}) {
        const Bytes data = randomBytes(n, n);
        EXPECT_EQ(detectIn(data).format, -1) << n;
    }
    // Full-scale noise in every format.
    for (uint32_t format = 0; format < 4; ++format)
        EXPECT_EQ(detectIn(makePcm(format, 100000 / bytesPerFrame(format), Wave::Noise, format)).format, -1);
}

TEST(AudioDetect, ShortInputIsNeverAudio) {
    const Bytes pcm = detectable(3, 8192, 1);
    // The value 7 is neither expected result, so the checks below prove that detect sets both
    // limits itself. 4096 bytes is the shortest accepted input; one byte less is refused.
    uint32_t start = 7, end = 7;
    EXPECT_EQ(Audio::detect(pcm.data(), 4095, start, end), -1);
    EXPECT_EQ(Audio::detect(pcm.data(), 4096, start, end), 3);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 4096u);
}

// The phase is the number of bytes to skip to reach a sample, so offset plus phase must be even:
// from offset 1 a mono stream has to give 1, while stereo may give 1 or 3.
TEST(AudioPhase, SixteenBitEstimatesLandOnSampleBoundaries) {
    for (uint32_t format : {Audio::Mono16, Audio::Stereo16}) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            const Bytes pcm = detectable(format, 40000, seed);
            const uint32_t frameBytes = bytesPerFrame(format);
            for (uint32_t offset = 0; offset < 4; ++offset) {
                const int32_t p = Audio::phase(pcm.data() + offset, 30000, format);
                ASSERT_GE(p, 0);
                ASSERT_LE(p, 3);
                // Stereo may start on either channel: samples are 2 bytes.
                EXPECT_EQ((offset + static_cast<uint32_t>(p)) % 2, 0u) << "format " << format << " offset " << offset;
                if (frameBytes == 2) {
                    EXPECT_LE(p, 1);
                }
            }
            // Data that already starts on a frame must give exactly 0; here even stereo may not
            // answer 2.
            EXPECT_EQ(Audio::phase(pcm.data(), 30000, format), 0);
        }
    }
}

// Nothing marks which channel comes first, so the test accepts 0 or 1 for the unshifted data and
// only demands that moving on by one byte swaps the answer.
TEST(AudioPhase, EightBitStereoFollowsAOneByteShift) {
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        const Bytes pcm = detectable(Audio::Stereo8, 40000, seed);
        const int32_t here = Audio::phase(pcm.data(), 30000, Audio::Stereo8);
        const int32_t shifted = Audio::phase(pcm.data() + 1, 30000, Audio::Stereo8);
        ASSERT_TRUE(here == 0 || here == 1);
        EXPECT_EQ(shifted, 1 - here) << "seed " << seed;
    }
}

// Estimates need at least 128 bytes, and -1 reports too little data even for 8-bit mono, where
// each byte is a whole frame and the phase is otherwise 0.
TEST(AudioPhase, ShortInputAndEightBitMono) {
    const Bytes pcm = detectable(Audio::Mono16, 4000, 1);
    EXPECT_EQ(Audio::phase(pcm.data(), 127, Audio::Mono16), -1);
    EXPECT_GE(Audio::phase(pcm.data() + 1, 128, Audio::Mono16), 0);
    EXPECT_EQ(Audio::phase(pcm.data() + 1, 4000 - 1, Audio::Mono8), 0);
    EXPECT_EQ(Audio::phase(pcm.data() + 1, 127, Audio::Mono8), -1);
}

TEST(AudioHeader, WaveFormatFromTheFmtChunk) {
    const Bytes pcm = detectable(3, 4000, 1);
    for (uint32_t format = 0; format < 4; ++format)
        EXPECT_EQ(Audio::waveFormat(makeWav(format, pcm).data(), 4044), static_cast<int32_t>(format));
    // Each entry spoils one byte of a valid 16-bit mono header: the RIFF, WAVE and fmt tags (0, 8,
    // 12), the channel count (22), the block size (32) and the sample width (34, 35). Setting byte
    // 35 to 1 makes the width 16 + 256 = 272, which shows that the high byte counts too.
    struct Change {
        size_t offset;
        uint8_t value;
    } broken[] = {{0, 'X'}, {8, 'X'}, {12, 'X'}, {22, 3}, {22, 0}, {32, 0}, {32, 5}, {34, 24}, {34, 12}, {35, 1}};
    for (const Change& c : broken) {
        Bytes wav = makeWav(1, pcm);
        wav[c.offset] = c.value;
        EXPECT_EQ(Audio::waveFormat(wav.data(), static_cast<uint32_t>(wav.size())), -1) << c.offset;
    }
    // The sample width occupies bytes 34 and 35, so a 35-byte input lacks its second half.
    EXPECT_EQ(Audio::waveFormat(makeWav(1, pcm).data(), 35), -1);
}

// The header length is what precedes the aligned samples: the 44 RIFF bytes, if present, plus the
// phase of what follows them.
TEST(AudioHeader, HeaderLengthKeepsTheRiffHeaderAndAlignsTheSamples) {
    for (uint32_t format : {Audio::Mono16, Audio::Stereo16}) {
        const Bytes pcm = detectable(format, 20000, 2);
        EXPECT_EQ(Audio::headerLength(makeWav(format, pcm).data(), 20044, format), 44u);
        // One stray byte before the samples.
        Bytes shifted = makeWav(format, pcm);
        shifted.insert(shifted.begin() + 44, 0x55);
        const uint32_t h = Audio::headerLength(shifted.data(), static_cast<uint32_t>(shifted.size()), format);
        // The samples now begin at 44 + 1 = 45. For stereo, 47 is also aligned to a sample, but
        // starts on the other channel.
        EXPECT_TRUE(h == 45 || (format == Audio::Stereo16 && h == 47)) << h;
        // No RIFF header: only the phase.
        EXPECT_EQ(Audio::headerLength(pcm.data() + 1, 19999, Audio::Mono16), 1u);
        EXPECT_EQ(Audio::headerLength(pcm.data(), 20000, format), 0u);
    }
    // Short segments keep no RIFF header; 8-bit mono never skips.
    const Bytes wav = makeWav(Audio::Mono8, detectable(Audio::Mono8, 468, 1));
    // The file is 44 + 468 = 512 bytes long and has a valid header, which still must not be split
    // off at this size.
    EXPECT_EQ(Audio::headerLength(wav.data(), 512, Audio::Mono8), 0u);
    // 100 bytes are too few for a phase estimate, and the result must then be 0 rather than a
    // failure value.
    EXPECT_EQ(Audio::headerLength(wav.data(), 100, Audio::Mono16), 0u);
}
