// The segment coder: detection of every type, the records written for it,
// prefix references, history matches across blocks, carry-over of a type
// into the next block, round trips of real and adversarial data for every
// method (directly and through the block compressor), and damaged records.
#include "models/Segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "blockcoder/BlockCoder.h"
#include "blockcoder/block_helpers.h"
#include "segment/segment_harness.h"
#include "stream/MemIO.h"

namespace {

using segtest::append;
using segtest::Codec;
using segtest::put32;
using segtest::randomBytes;
using segtest::Record;

// The 2 MiB limit suits the single-file and mixed blocks. Tests that join whole files, the corpus
// or two long waves, into one block take the 3 MiB limit. AdvancedCutsGenericDataIn512KiBSegments
// fills Capacity exactly, so changing this value changes that test too.
constexpr uint32_t Capacity = 1 << 21;
constexpr uint32_t LargeCapacity = 3 << 20;

struct Block {
    std::vector<uint8_t> data;
    // End offsets counted from the start of this block, in ascending order. An empty file repeats
    // the offset before it. An end beyond data.size() means the file goes on in the next block,
    // where the offsets start again from zero.
    std::vector<uint32_t> fileEnds;
};

Block oneFile(std::vector<uint8_t> data) {
    // The size is taken before the move. A braced list is evaluated left to right, so data.size()
    // written inside it would be read from a vector already moved from.
    const uint32_t n = static_cast<uint32_t>(data.size());
    return Block{std::move(data), {n}};
}

Block filesInOneBlock(const std::vector<std::vector<uint8_t>>& files) {
    Block b;
    for (const auto& f : files) {
        append(b.data, f);
        // The running size is the end offset: files of 0, 300 and 600 bytes give the ends 0, 300
        // and 900.
        b.fileEnds.push_back(static_cast<uint32_t>(b.data.size()));
    }
    return b;
}

std::vector<uint8_t> corpusFile(const char* name) {
    std::vector<uint8_t> f = kyttest::corpusFile(name);
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a vector. A corpus file that did not load is thus reported by name.
    EXPECT_FALSE(f.empty()) << name;
    return f;
}

// Encodes and decodes the blocks in order through one codec; checks each.
void expectRoundTrips(Codec& codec, const std::vector<Block>& blocks) {
    // The order matters, because the codec keeps its history from block to block. Afterwards
    // codec.records describes the last block, which the record tests rely on. A failing ASSERT
    // leaves this helper but not the test that called it.
    for (size_t i = 0; i < blocks.size(); ++i) {
        const std::vector<uint8_t> back = codec.roundTrip(blocks[i].data, blocks[i].fileEnds);
        ASSERT_TRUE(codec.recordsSound) << "block " << i;
        ASSERT_EQ(back.size(), blocks[i].data.size()) << "block " << i;
        ASSERT_TRUE(back == blocks[i].data) << "block " << i;
        ASSERT_LE(codec.codedLength + codec.sideBytes.size(), codec.capacity) << "block " << i;
    }
}

// Declared early because mixedBlock needs it, while the definition stands further down after the
// RIFF and tone helpers it is built from.
std::vector<uint8_t> waveFile(size_t frames);

// A mixed block: code with a header, a table, text, a wave file, noise, a
// repeat of an earlier file's start, files under 512 bytes and empty files.
Block mixedBlock(uint32_t seed) {
    const std::vector<uint8_t> code = segtest::syntheticCode(120000, seed, true);
    // The 30000 repeated bytes are well above the 1023 that are too few for a prefix reference,
    // and the noise appended next makes the file part from the original after them. The same seed
    // gives the same block again, so tests can repeat a block exactly, while another seed changes
    // the contents and the length of the wave: seed 1 gives 20001 frames, or 80048 bytes.
    std::vector<uint8_t> repeat(code.begin(), code.begin() + 30000);
    append(repeat, randomBytes(3000, seed + 1));
    std::vector<uint8_t> text = kyttest::corpusFile("alice29.txt");
    text.resize(60000);
    return filesInOneBlock({{}, code, segtest::recordTable(90000, 24, seed), {}, {}, text, waveFile(20000 + seed),
                            randomBytes(20000, seed + 2), std::vector<uint8_t>(300, 'x'), repeat,
                            std::vector<uint8_t>(70000, 0), {}, randomBytes(100, seed + 3)});
}

class SegmentRoundTrip : public ::testing::TestWithParam<uint32_t> {
protected:
    // The case labels further down call method 0 basic, 1 improved and 2 advanced. Several
    // expectations depend on this number.
    uint32_t method() const { return GetParam(); }
};

TEST_P(SegmentRoundTrip, CorpusFilesOneBlockEach) {
    // One codec serves all the files, so later files are coded against a history that already
    // holds the earlier ones.
    Codec codec(method(), Capacity);
    std::vector<Block> blocks;
    for (const char* name : kyttest::CorpusNames) blocks.push_back(oneFile(corpusFile(name)));
    expectRoundTrips(codec, blocks);
}

TEST_P(SegmentRoundTrip, CorpusInOneBlock) {
    Codec codec(method(), LargeCapacity);
    std::vector<std::vector<uint8_t>> files;
    for (const char* name : kyttest::CorpusNames) files.push_back(corpusFile(name));
    expectRoundTrips(codec, {filesInOneBlock(files)});
}

TEST_P(SegmentRoundTrip, AdversarialData) {
    Codec codec(method(), Capacity);
    std::vector<Block> blocks;
    blocks.push_back(oneFile(randomBytes(300000, 1)));
    // 0xE8 is the opcode of an x86 near call, so here every position looks like the start of a
    // call whose displacement is made of more such opcodes.
    blocks.push_back(oneFile(std::vector<uint8_t>(200000, 0xE8)));
    for (uint32_t period : {2u, 3u, 4u, 7u, 40u, 1000u})
        blocks.push_back(oneFile(blocktest::periodic(100000 + period, period, period)));
    // Every length threshold of the coder and its filters.
    for (uint32_t n : {1u, 511u, 512u, 1024u, 2047u, 2048u, 4096u, 4097u, 8192u, 8193u, 9215u, 9216u, 9843u,
                       11316u, 16384u, 16385u, 0x80000u, 0x80001u}) {
        // Each length is tried both as a regular table and as noise, so that data with structure
        // and data without it meet the same limits. The last pair, 0x80000 and 0x80001, lies on
        // both sides of the 512 KiB at which method 2 cuts generic data.
        blocks.push_back(oneFile(segtest::recordTable(n, 12, n)));
        blocks.push_back(oneFile(randomBytes(n, n)));
    }
    expectRoundTrips(codec, blocks);
}

TEST_P(SegmentRoundTrip, MixedBlocksInSequence) {
    Codec codec(method(), Capacity);
    // The third block equals the first, with a different block between them, so its repeats lie
    // further back than the previous block.
    expectRoundTrips(codec, {mixedBlock(1), mixedBlock(2), mixedBlock(1)});
}

// Decoding in two halves gives what decoding the whole block gives, block
// after block (prefixes, window matches across blocks, audio, text, code).
TEST_P(SegmentRoundTrip, SplitDecodingMatchesWholeBlockDecoding) {
    Codec codec(method(), Capacity);
    // The split decoder has a history of its own. It must be given the same blocks in the same
    // order as the codec, or its window and prefix references would no longer agree with the
    // encoder's.
    segtest::SplitDecoder split(method(), Capacity);
    std::vector<Block> blocks = {mixedBlock(1), mixedBlock(2), mixedBlock(1), oneFile(corpusFile("kennedy.xls")),
                                 oneFile(corpusFile("lcet10.txt"))};
    for (size_t i = 0; i < blocks.size(); ++i) {
        // The block is encoded once and both decoders read the same bytes, header bits and side
        // bytes, so a difference can come only from the decoding.
        codec.encode(blocks[i].data, blocks[i].fileEnds);
        const uint32_t m = codec.decode(codec.codedBytes(), codec.encoderBits, codec.sideBytes);
        ASSERT_EQ(m, blocks[i].data.size()) << "block " << i;
        ASSERT_EQ(split.decode(codec.codedBytes(), codec.encoderBits, codec.sideBytes), m) << "block " << i;
        EXPECT_TRUE(std::equal(split.output.begin(), split.output.begin() + m, blocks[i].data.begin()))
            << "block " << i;
    }
}

// Coding with the work done ahead on another encoder (as the workers do),
// and with the history window's matches on helper threads as well, gives
// the same bytes, header bits and side bytes, block after block: window
// matches, prefixes, text after other types, a carried type, audio.
TEST_P(SegmentRoundTrip, CodingAheadGivesTheSameBlocks) {
    // The three codecs run in step. The first is the reference, the second takes over work done
    // ahead, and the third does so with three history helpers as well. Each must code every block,
    // because a skipped one would leave its history different from the others'.
    Codec plain(method(), Capacity);
    Codec speculating(method(), Capacity);
    Codec helped(method(), Capacity);
    helped.encoder.useHistoryHelpers(3);
    // The encoder's work area is four times the capacity plus 64 bytes, here 4 * 2097216 = 8388864
    // bytes. It is passed as a bare pointer, so the vector has to be declared before the encoder
    // and outlive it.
    std::vector<uint8_t> work(4 * (size_t{Capacity} + 64));
    // The constructor wants a header bit array, but this test takes nothing from it: the results
    // done ahead come back through aheadBytes and segments.
    BitArray unused;
    Segment::Encoder ahead(method(), Capacity, unused, work.data(), false);
    std::vector<uint8_t> aheadBytes(Capacity + 4160);
    std::vector<Segment::Speculation> segments;
    const std::vector<uint8_t> code = segtest::syntheticCode(300000, 13, true);
    // Text holding the default escape bytes: its detection picks others.
    std::vector<uint8_t> escapes = corpusFile("asyoulik.txt");
    for (size_t k = 100; k < escapes.size(); k += 3000) escapes[k] = static_cast<uint8_t>(0xFE + k % 2);
    // One file is split over two blocks here: the block with 200000 bytes and the file end 300000
    // leaves it open, and the next block begins with the remaining 100000 bytes. That gives the
    // carried type. The other blocks bring text after noise, repeated blocks and a large table.
    std::vector<Block> blocks = {filesInOneBlock({escapes, corpusFile("plrabn12.txt")}),mixedBlock(1), mixedBlock(2), mixedBlock(1), oneFile(corpusFile("kennedy.xls")),
                                 filesInOneBlock({randomBytes(5000, 3), corpusFile("alice29.txt"),
                                                  corpusFile("cp.html"), corpusFile("fields.c")}),
                                 {std::vector<uint8_t>(code.begin(), code.begin() + 200000), {300000}},
                                 filesInOneBlock({std::vector<uint8_t>(code.begin() + 200000, code.end()),
                                                  corpusFile("lcet10.txt")}),
                                 mixedBlock(3)};
    // Inputs long enough for the window's matches to run in parts: text,
    // the same text with changes every few thousand bytes (the parts'
    // parses meet again after each), and random bytes the window cannot take.
    std::vector<uint8_t> text;
    for (const char* name : {"lcet10.txt", "plrabn12.txt", "alice29.txt"}) append(text, corpusFile(name));
    text.resize(900000);
    std::vector<uint8_t> edited = text;
    // Flipping bit 0x20 changes the byte whatever its value, so every 4999th byte surely differs
    // from the copy coded one block earlier, and the 4998 bytes between two changes still match.
    for (size_t k = 0; k < edited.size(); k += 4999) edited[k] = static_cast<uint8_t>(edited[k] ^ 0x20);
    blocks.push_back(oneFile(text));
    blocks.push_back(oneFile(edited));
    // The block has 1600000 bytes, within the 2097152 of Capacity.
    blocks.push_back(filesInOneBlock({randomBytes(700000, 9), edited}));
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        // The reference is coded first. Its length and bytes are what the other two codecs have to
        // reproduce.
        const uint32_t n = plain.encode(b.data, b.fileEnds);
        ahead.speculateBlock(b.data.data(), static_cast<uint32_t>(b.data.size()), aheadBytes.data(), b.fileEnds,
                             segments);
        // This refers to buffers that the next speculateBlock call fills anew, so both codecs must
        // finish with it within the same pass of the loop.
        const Segment::BlockAhead known{segments, aheadBytes.data()};
        for (Codec* codec : {&speculating, &helped}) {
            ASSERT_EQ(codec->encode(b.data, b.fileEnds, &known), n) << "block " << i;
            EXPECT_TRUE(codec->codedBytes() == plain.codedBytes()) << "block " << i;
            EXPECT_TRUE(codec->sideBytes == plain.sideBytes) << "block " << i;
            // The bit counts have to agree before the comparison below, which takes its length
            // from the reference alone and would otherwise read beyond the shorter array.
            ASSERT_EQ(codec->encoderBits.bitCount(), plain.encoderBits.bitCount()) << "block " << i;
            EXPECT_EQ(std::memcmp(codec->encoderBits.data(), plain.encoderBits.data(),
                                  plain.encoderBits.bitCount() / 8), 0) << "block " << i;
        }
    }
}

TEST_P(SegmentRoundTrip, ManySmallFilesFillTheHistoryRing) {
    // More files than the ring holds, many of them repeats of one another.
    std::vector<std::vector<uint8_t>> files;
    const std::vector<uint8_t> base = segtest::syntheticCode(1500, 9, false);
    // The 2600 files are 867 empty ones, 867 copies of one piece of code and 866 runs of 600 to
    // 606 random bytes. That is about 1.8 million bytes, so they still fit one block. The random
    // files are over 512 bytes, so they are not set aside as too short for detection.
    for (uint32_t i = 0; i < 2600; ++i) {
        if (i % 3 == 0) files.push_back({});
        else if (i % 3 == 1) files.push_back(base);
        else files.push_back(randomBytes(600 + i % 7, i));
    }
    Codec codec(method(), Capacity);
    expectRoundTrips(codec, {filesInOneBlock(files)});
}

INSTANTIATE_TEST_SUITE_P(Methods, SegmentRoundTrip, ::testing::Values(0u, 1u, 2u));

// ---------------------------------------------------------------- detection

std::vector<uint8_t> riffWave(uint32_t channels, uint32_t bits, uint32_t blockAlign, size_t n) {
    // The buffer starts as noise, and just the fields given here are overwritten, so every other
    // header byte stays random and a detector cannot lean on it. The buffer must have at least 36
    // bytes, since byte 35 is written. The channel count, block align and sample bits are two
    // bytes each, low byte first, which is why their high bytes are cleared.
    std::vector<uint8_t> v = randomBytes(n, channels * 100 + bits);
    std::memcpy(v.data(), "RIFF", 4);
    std::memcpy(v.data() + 8, "WAVE", 4);
    std::memcpy(v.data() + 12, "fmt ", 4);
    v[22] = static_cast<uint8_t>(channels), v[23] = 0;
    v[32] = static_cast<uint8_t>(blockAlign), v[33] = 0;
    v[34] = static_cast<uint8_t>(bits), v[35] = 0;
    return v;
}

// Smooth 24-bit pixels: a gradient with a little noise.
std::vector<uint8_t> smoothPixels(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    // The sum stays between 0 and 127 + 80 + 2 = 209, so the cast does not wrap. For i = 301 the
    // pixel number 100 gives 50 and channel 1 adds 40, so the byte is 90 to 92. Bytes three apart
    // differ little while neighbouring channels differ by about 40, which is what a 24-bit delta
    // relies on.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i / 3) % 256 / 2 + (i % 3) * 40 + rng() % 3);
    return v;
}

std::vector<uint8_t> bitmap(uint32_t width, size_t n) {
    std::vector<uint8_t> v = smoothPixels(n, width);
    // A BMP has 14 bytes of file header and 40 of info header, and all are cleared before the
    // signature, the width at 18 and the bit depth at 28 are set. So n must be at least 54. The
    // width also serves as the seed of the pixels.
    std::fill(v.begin(), v.begin() + 54, 0);
    v[0] = 'B', v[1] = 'M';
    put32(v, 18, width);
    v[28] = 24;
    return v;
}

// Noise with the probe words of a fixed-layout table planted.
std::vector<uint8_t> probed(uint32_t n, std::initializer_list<std::pair<uint32_t, uint32_t>> words) {
    // The length is also the seed, so one length gives the same noise in every test. Each pair is
    // a byte offset and a word, and the offset must leave room for four bytes.
    std::vector<uint8_t> v = randomBytes(n, n);
    for (auto [at, w] : words) put32(v, at, w);
    return v;
}

struct DetectCase {
    const char* what;
    uint32_t method;
    bool mediaOff;
    std::vector<uint8_t> data;
    uint32_t type;
    // The meaning depends on the type. For audio, mono 8-bit is 0, stereo 8-bit is 2 and stereo
    // 16-bit is 3. For an image it is the row width in pixels. For an executable it is 0 when a
    // header gave it away and StatisticalExecutable when the statistics did.
    uint32_t parameter;
    uint32_t length;  // of the first sub-segment; 0: the whole piece
};

TEST(SegmentDetection, TypesAndParameters) {
    const std::vector<uint8_t> code = segtest::syntheticCode(100000, 3, false);
    std::vector<uint8_t> mz = randomBytes(5000, 4);
    mz[0] = 'M', mz[1] = 'Z';
    // Bytes 2 to 4 become zero, which secures at least three zero bytes near the front whatever
    // the noise holds.
    std::fill(mz.begin() + 2, mz.begin() + 5, 0);
    std::vector<uint8_t> mzFewZeros = mz;
    mzFewZeros[4] = 1;
    // Together with the 1 in byte 4 this leaves exactly two zeros, at 2 and 3, among the first 26
    // bytes. The MZ letters are unchanged, so the differing result shows that they do not suffice
    // alone.
    for (size_t i = 5; i < 26; ++i) mzFewZeros[i] = mzFewZeros[i] == 0 ? 1 : mzFewZeros[i];
    // The probe offsets follow from these lengths. For n1 = 101001, n1 / 8 is 12625 and the word
    // lies at byte 50500; n1 / 16 gives 25248 and n1 / 32 gives 12624. The division comes first
    // and the factor 4 after it, which keeps the offsets on multiples of four; 4 * n1 / 8 could
    // round differently.
    const uint32_t n1 = 101001, n3 = 1000001, n4 = 577605, n5 = 49152;
    const std::vector<uint8_t> table1 =
        probed(n1, {{4 * (n1 / 8), 0x00C0C8C1}, {4 * (n1 / 16), 0x00BC3E43}, {4 * (n1 / 32), 0x0000F541}});
    const std::vector<uint8_t> table2 = probed(
        510000, {{57728, 0xBFFFFF8F}, {179872, 0x3FF0031F}, {304640, 0xC30F3FFE}, {464128, 0x7EFE0FFE}});
    const std::vector<uint8_t> table3 =
        probed(n3, {{4 * (n3 / 8), 0x03030000}, {4 * (n3 / 16), 0xD4005500}, {4 * (n3 / 32), 0x01000303}});
    const std::vector<uint8_t> table4 = probed(n4, {{4 * (n4 / 16), 0x7800AD00}});
    const std::vector<uint8_t> table5 = probed(n5, {{4 * (n5 / 16), 0xAFAC0200}});
    std::vector<uint8_t> codeWithProbe5 = segtest::syntheticCode(n5, 6, false);
    // The word and the offset, 12288, are those of table5, but the bytes around them are code. The
    // expected executable type shows which of the two checks decides when both would hold.
    put32(codeWithProbe5, 4 * (n5 / 16), 0xAFAC0200);
    const std::vector<uint8_t> bmp201 = bitmap(201, 200000);
    std::vector<uint8_t> bmpBadHeader = bmp201;
    bmpBadHeader[28] = 32;
    std::vector<uint8_t> targa = smoothPixels(200000, 7);
    std::fill(targa.begin(), targa.begin() + 18, 0);
    // Stored low byte first, this puts 2 into byte 2, the image type field of a TGA header, which
    // stands for uncompressed true colour. The width follows at bytes 12 and 13, 0x2C + 256 = 300,
    // and the pixel depth at 16.
    put32(targa, 0, 0x00020000);
    targa[12] = 0x2C, targa[13] = 1;  // width 300
    targa[16] = 24;
    std::vector<uint8_t> targaBad = targa;
    // With 32 bits the file is no longer an image to detection, yet it is not plain generic data
    // either: the expected parameter is 2, and HistoryMatchSettingsFollowTheType shows that this
    // raises the minimum match to 32 words.
    targaBad[16] = 32;
    const uint32_t Whole = 0;

    const DetectCase cases[] = {
        {"under 512 bytes", 2, false, riffWave(2, 16, 4, 511), Segment::Generic, 0, Whole},
        {"stereo 16-bit wave", 1, false, riffWave(2, 16, 4, 4000), Segment::Audio, 3, Whole},
        {"mono 8-bit wave", 0, false, riffWave(1, 8, 1, 4000), Segment::Audio, 0, Whole},
        {"stereo 8-bit wave", 2, false, riffWave(2, 8, 2, 4000), Segment::Audio, 2, Whole},
        {"wave, detection off", 1, true, riffWave(2, 16, 4, 4000), Segment::Generic, 0, Whole},
        {"wave with block align 5", 1, false, riffWave(2, 16, 5, 4000), Segment::Generic, 0, Whole},
        {"wave with 24-bit samples", 1, false, riffWave(2, 24, 4, 4000), Segment::Generic, 0, Whole},
        {"MZ header", 0, false, mz, Segment::Executable, 0, Whole},
        {"MZ with two zeros", 0, false, mzFewZeros, Segment::Generic, 0, Whole},
        {"code by statistics, basic", 0, false, code, Segment::Generic, 0, Whole},
        {"code by statistics, improved", 1, false, code, Segment::Executable, Segment::StatisticalExecutable,
         Whole},
        {"table probe 1", 0, false, table1, Segment::Table, 2, Whole},
        {"table probe 2", 1, false, table2, Segment::Table, 216, Whole},
        {"table probe 3", 2, false, table3, Segment::Table, 0, Whole},
        {"table probe 4, advanced", 2, false, table4, Segment::Table, 13, Whole},
        {"table probe 4, improved", 1, false, table4, Segment::Generic, 0, Whole},
        {"table probe 5, advanced", 2, false, table5, Segment::Table, 6, Whole},
        {"table probe 5 comes after the code statistics", 2, false, codeWithProbe5, Segment::Executable,
         Segment::StatisticalExecutable, Whole},
        {"table probe 1, one byte longer range", 0, false, probed(n1 - 1, {}), Segment::Generic, 0, Whole},
        {"bitmap width 201 goes to 204", 1, false, bmp201, Segment::Image, 204, Whole},
        {"bitmap, detection off", 1, true, bmp201, Segment::Generic, 0, Whole},
        {"bitmap, basic", 0, false, bmp201, Segment::Generic, 0, Whole},
        {"bitmap of 32 bits, improved", 1, false, bmpBadHeader, Segment::Generic, 0, Whole},
        {"targa width 300", 1, false, targa, Segment::Image, 300, Whole},
        {"targa of 32 bits, improved", 1, false, targaBad, Segment::Generic, 2, Whole},
        {"noise, advanced: 512 KiB segments", 2, false, randomBytes(0x80001, 5), Segment::Generic, 0, 0x80000},
        {"noise, improved: one segment", 1, false, randomBytes(0x80001, 5), Segment::Generic, 0, Whole},
    };
    std::vector<uint8_t> work(4 * (Capacity + 64));
    for (const DetectCase& c : cases) {
        BitArray bits;
        // Every case gets a new encoder, because disabled media detection or a type carried over
        // from one case would change the answer for the next. The work area can be shared, as one
        // encoder exists at a time.
        Segment::Encoder encoder(c.method, Capacity, bits, work.data());
        if (c.mediaOff) encoder.disableMediaDetection();
        Segment::SubSegment subs[2];
        const uint32_t n = static_cast<uint32_t>(c.data.size());
        // One sub-segment is expected even when it does not cover the data: for 0x80001 bytes of
        // noise, method 2 reports 0x80000 and leaves the last byte for a later call.
        EXPECT_EQ(encoder.detect(c.data.data(), n, subs), 1u) << c.what;
        EXPECT_EQ(subs[0].type, c.type) << c.what;
        EXPECT_EQ(subs[0].parameter, c.parameter) << c.what;
        EXPECT_EQ(subs[0].length, c.length == Whole ? n : c.length) << c.what;
    }
}

TEST(SegmentDetection, ExecutableStatistics) {
    // E8 with a zero top displacement byte in most calls, at least one in 128.
    std::vector<uint8_t> v(4096, 0x90);
    // Calls at 0, 100, up to 1900 are one per 102 bytes of the 2040, denser than the one in 128
    // required. The range counted is half the data less 8 bytes, so all the calls have to lie in
    // the first half.
    for (size_t i = 0; i < 2000; i += 100) {  // 20 calls in B = 2040 bytes
        v[i] = 0xE8;
        std::fill(v.begin() + i + 1, v.begin() + i + 5, 0);
    }
    EXPECT_TRUE(Segment::executableStatistics(v.data(), 4096));
    // The calls are just as dense at the front, so it is the length alone that turns this down.
    EXPECT_FALSE(Segment::executableStatistics(v.data(), 2047));
    // The displacement is stored low byte first, so offset 4 from the opcode is its top byte. The
    // number of calls is unchanged, which separates this condition from the density.
    for (size_t i = 0; i < 2000; i += 100) v[i + 4] = 1;  // no zero top bytes
    EXPECT_FALSE(Segment::executableStatistics(v.data(), 4096));
    std::vector<uint8_t> rare(40000, 0x90);
    rare[0] = 0xE8;  // one call in B = 19992 bytes
    // One in 128 would need about 156 calls in 19992 bytes.
    EXPECT_FALSE(Segment::executableStatistics(rare.data(), 40000));
}

// ---------------------------------------------------------------- records

TEST(SegmentRecords, RawStoredAndEmpty) {
    Codec codec(1, Capacity);
    // The three files lead to three different records: no bytes at all, too few bytes for
    // detection, and enough bytes but nothing to gain.
    const Block b = filesInOneBlock({{}, randomBytes(300, 1), randomBytes(600, 2)});
    expectRoundTrips(codec, {b});
    ASSERT_EQ(codec.records.size(), 3u);
    EXPECT_EQ(codec.records[0].length, 0u);  // empty file: raw record of 0 bytes
    EXPECT_EQ(codec.records[0].transformed, 0u);
    EXPECT_EQ(codec.records[1].transformed, 1u);  // under 512 bytes: stored
    EXPECT_EQ(codec.records[1].type, uint32_t{Segment::Stored});
    EXPECT_EQ(codec.records[2].transformed, 0u);  // noise no filter takes: raw
    EXPECT_EQ(codec.records[2].length, 600u);
}

TEST(SegmentRecords, PrefixReferenceToAnEarlierFile) {
    for (uint32_t method : {0u, 1u, 2u}) {
        Codec codec(method, Capacity);
        const std::vector<uint8_t> first = randomBytes(40000, 7);
        std::vector<uint8_t> second(first.begin(), first.begin() + 25000);
        // The noise ends the repeat at byte 25000. The seeds are fixed, so the first byte that
        // differs stays where it is and the test can ask for the exact prefix length.
        append(second, randomBytes(9000, 8));
        std::vector<uint8_t> shortRepeat(first.begin(), first.begin() + 1023);
        append(shortRepeat, randomBytes(9000, 9));
        expectRoundTrips(codec, {filesInOneBlock({randomBytes(5000, 6), first, second, shortRepeat})});
        ASSERT_EQ(codec.records.size(), 4u);
        const Record& r = codec.records[2];
        EXPECT_EQ(r.transformed, 1u) << method;
        EXPECT_EQ(r.prefix, 1u) << method;
        // The index counts the segments before this one: the 5000 bytes of noise are entry 0 and
        // the file that is repeated is entry 1.
        EXPECT_EQ(r.prefixIndex, 1u) << method;
        EXPECT_EQ(r.prefixLength, 25000u) << method;
        EXPECT_EQ(r.type, uint32_t{Segment::Stored}) << method;  // the noise after it stays as it is
        EXPECT_EQ(codec.records[3].prefix, 0u) << "1023 bytes are too few, method " << method;
    }
}

TEST(SegmentRecords, ExecutableWithHeader) {
    for (uint32_t method : {0u, 1u, 2u}) {
        Codec codec(method, Capacity);
        expectRoundTrips(codec, {oneFile(segtest::syntheticCode(200000, 5, true))});
        ASSERT_EQ(codec.records.size(), 1u);
        EXPECT_EQ(codec.records[0].transformed, 1u) << method;
        EXPECT_EQ(codec.records[0].type, uint32_t{Segment::Executable}) << method;
        EXPECT_LE(codec.codedLength, 200000u);
    }
}

TEST(SegmentRecords, TableLayoutAndTransposition) {
    // kennedy.xls matches the fixed-layout probes of parameter 0; ptt5 those
    // of the 216-byte stride.
    for (uint32_t method : {0u, 2u}) {
        Codec codec(method, Capacity);
        expectRoundTrips(codec, {oneFile(corpusFile("kennedy.xls")), oneFile(corpusFile("ptt5"))});
    }
    // A fresh codec is needed for the exact length below, since a copy of the file in the history
    // of the previous one could change how it is coded. The file end has to equal the size of the
    // file, 1029744.
    Codec codec(0, Capacity);
    codec.roundTrip(corpusFile("kennedy.xls"), {1029744});
    ASSERT_EQ(codec.records.size(), 1u);
    EXPECT_EQ(codec.records[0].type, uint32_t{Segment::Table});
    EXPECT_EQ(codec.records[0].parameter, 0u);
    // Each difference range of the layout counts from its own first byte;
    // counted from the segment start the code is one byte longer.
    EXPECT_EQ(codec.codedLength, 455045u);
}

TEST(SegmentRecords, AdvancedCutsGenericDataIn512KiBSegments) {
    Codec codec(2, Capacity);
    // 2 << 20 bytes are four times 0x80000, so the block fills the capacity and divides into four
    // equal segments without a remainder.
    expectRoundTrips(codec, {oneFile(randomBytes(2 << 20, 3))});
    ASSERT_EQ(codec.records.size(), 4u);
    for (const Record& r : codec.records) EXPECT_EQ(r.length, 0x80000u);
}

TEST(SegmentRecords, HistoryMatchAcrossBlocks) {
    for (uint32_t method : {1u, 2u}) {
        Codec codec(method, Capacity);
        const std::vector<uint8_t> noise = randomBytes(300000, 11);
        // The 1000 new bytes in front keep the file from beginning like the earlier one, so no
        // prefix reference can cover the repeat and the history matcher has to find it.
        std::vector<uint8_t> again = randomBytes(1000, 12);
        append(again, noise);
        expectRoundTrips(codec, {oneFile(noise), oneFile(again)});
        ASSERT_EQ(codec.records.size(), 1u);
        EXPECT_EQ(codec.records[0].transformed, 1u) << method;
        EXPECT_EQ(codec.records[0].historyLzp, 1u) << method;
        EXPECT_EQ(codec.records[0].historyMinWords, 4u) << method;
        // Random bytes do not shrink by themselves, so 301000 of them can fall below 20000 only by
        // matching the previous block.
        EXPECT_LT(codec.codedLength, 20000u) << method;
    }
}

TEST(SegmentRecords, HeaderExecutableCarriesIntoTheNextBlock) {
    const std::vector<uint8_t> code = segtest::syntheticCode(300000, 13, true);
    const std::vector<uint8_t> head(code.begin(), code.begin() + 200000);
    // The continuation is noise: only a carried type makes it executable.
    const std::vector<uint8_t> tail = randomBytes(100000, 14);
    Codec codec(1, Capacity);
    // The first block ends 100000 bytes before its file does, which is what asks for the carry. In
    // the second block the same file ends at 100000, because the offsets count from the start of
    // that block.
    expectRoundTrips(codec, {{head, {300000}}, {tail, {100000}}});
    ASSERT_FALSE(codec.records.empty());
    EXPECT_EQ(codec.records[0].type, uint32_t{Segment::Executable});
    EXPECT_EQ(codec.records[0].transformed, 1u);
    // The carry lasts one block: the next file is detected again.
    expectRoundTrips(codec, {oneFile(randomBytes(100000, 17))});
    EXPECT_EQ(codec.records[0].transformed, 0u);
}

TEST(SegmentRecords, StatisticalExecutableIsNotCarried) {
    const std::vector<uint8_t> code = segtest::syntheticCode(200000, 15, false);
    const std::vector<uint8_t> tail = randomBytes(100000, 16);
    Codec codec(1, Capacity);
    // The set-up is that of the previous test, except that the code has no header. The noise after
    // it comes out raw, so this type was not passed on.
    expectRoundTrips(codec, {{code, {300000}}, {tail, {100000}}});
    EXPECT_EQ(codec.records[0].transformed, 0u);
}

// 16-bit stereo tones of `frames` frames, little-endian, left first.
std::vector<uint8_t> stereoTones(size_t frames, size_t from = 0) {
    std::vector<uint8_t> v;
    v.reserve(frames * 4);
    for (size_t i = from; i < from + frames; ++i) {
        const int l = static_cast<int>(8000 * std::sin(0.01 * i) + 300 * std::sin(0.7 * i));
        const int r = static_cast<int>(6000 * std::sin(0.013 * i));
        for (int x : {l, r}) {
            v.push_back(static_cast<uint8_t>(x));
            // Negative samples come out in two's complement. For x = -300 the low byte is 0xD4 and
            // the shifted one 0xFE. The left channel peaks near 8300, well inside 16 bits.
            v.push_back(static_cast<uint8_t>(x >> 8));
        }
    }
    return v;
}

std::vector<uint8_t> waveFile(size_t frames) {
    // The 44 bytes are header and nothing else, so the tones begin at byte 44 and the size is 44 +
    // 4 * frames, which is 240044 for 60000 frames.
    std::vector<uint8_t> v = riffWave(2, 16, 4, 44);
    append(v, stereoTones(frames));
    return v;
}

TEST(SegmentRecords, WaveIsCodedAsAudio) {
    for (uint32_t method : {0u, 1u, 2u}) {
        Codec codec(method, Capacity);
        expectRoundTrips(codec, {oneFile(waveFile(60000))});
        ASSERT_EQ(codec.records.size(), 1u) << method;
        const Record& r = codec.records[0];
        EXPECT_EQ(r.type, uint32_t{Segment::Audio}) << method;
        EXPECT_EQ(r.parameter, 3u) << method;
        EXPECT_EQ(r.audioHeader, 44u) << method;  // frames start right after the header
        // When lzp is not set, this asks for all 240000 sample bytes as audio, 60000 frames of
        // four bytes. When it is set, the count may differ from that, and the subtracted term
        // allows for the difference.
        EXPECT_EQ(r.audioHeader + r.audioBytes, 240044u - (r.lzp ? 240000u - r.audioBytes : 0)) << method;
        EXPECT_GT(codec.sideBytes.size(), 0u) << method;
        EXPECT_LT(codec.sideBytes.size() + codec.codedLength, 240044u / 2) << method;
    }
    // Without media detection the header is not looked at.
    Codec codec(1, Capacity);
    // This has to come before the first block is coded, since detection takes place during
    // encoding.
    codec.encoder.disableMediaDetection();
    expectRoundTrips(codec, {oneFile(waveFile(60000))});
    for (const Record& r : codec.records) EXPECT_NE(r.type, uint32_t{Segment::Audio});
}

TEST(SegmentRecords, WaveCarriesIntoTheNextBlock) {
    Codec codec(1, Capacity);
    // The head has 44 + 200000 bytes and so ends between two frames. The tail then begins with a
    // left sample, and the record for it needs no header bytes: audioHeader is 0.
    const std::vector<uint8_t> head = waveFile(50000);
    const std::vector<uint8_t> tail = stereoTones(30000, 50000);
    const uint32_t fileLength = static_cast<uint32_t>(head.size() + tail.size());
    expectRoundTrips(codec, {{head, {fileLength}}, {tail, {static_cast<uint32_t>(tail.size())}}});
    ASSERT_EQ(codec.records.size(), 1u);
    EXPECT_EQ(codec.records[0].type, uint32_t{Segment::Audio});
    EXPECT_EQ(codec.records[0].audioHeader, 0u);
}

TEST(SegmentRecords, TextFilesAreText) {
    for (uint32_t method : {0u, 1u, 2u}) {
        Codec codec(method, Capacity);
        const std::vector<uint8_t> text = corpusFile("alice29.txt");
        // The second copy starts with a prefix reference; its rest is
        // examined again for text.
        std::vector<uint8_t> again(text.begin(), text.begin() + 100000);
        append(again, corpusFile("asyoulik.txt"));
        expectRoundTrips(codec, {filesInOneBlock({text, again})});
        ASSERT_EQ(codec.records.size(), 2u);
        EXPECT_EQ(codec.records[0].type, uint32_t{Segment::Text}) << method;
        EXPECT_NE(codec.records[0].parameter, 0u) << method;
        EXPECT_EQ(codec.records[1].prefixLength, 100000u) << method;
        EXPECT_EQ(codec.records[1].type, uint32_t{Segment::Text}) << method;
    }
}

// A headerless 24-bit image of 640-pixel rows.
std::vector<uint8_t> pixelRows(uint32_t width, uint32_t rows) {
    std::vector<uint8_t> v(size_t{width} * rows * 3);
    std::mt19937 rng(width);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                v[(size_t{y} * width + x) * 3 + c] =
                    static_cast<uint8_t>(128 + 60 * std::sin(x * 0.02 + c) + 50 * std::cos(y * 0.03) + rng() % 4);
    // The value lies between 128 - 110 = 18 and 128 + 110 + 3 = 241, so it does not wrap. The
    // column term repeats on every row and the row term changes slowly, so a pixel resembles the
    // one above it and the row width can be recovered.
    return v;
}

TEST(SegmentRecords, ImagesByHeaderAndByRowWidth) {
    // The advanced method finds the rows of headerless pixels once the delta
    // filter settles on distance 3.
    Codec advanced(2, Capacity);
    expectRoundTrips(advanced, {oneFile(pixelRows(640, 300))});
    // 640 * 300 * 3 = 576000 bytes exceed one 512 KiB segment, which leaves a second one of 51712
    // bytes. Both have to arrive at the width by themselves, as there is no header to read.
    ASSERT_EQ(advanced.records.size(), 2u);
    for (const Record& r : advanced.records) {
        EXPECT_EQ(r.type, uint32_t{Segment::Image});
        EXPECT_EQ(r.parameter, 640u);
    }
    // A bitmap header gives the width, rounded up to a multiple of 4.
    Codec improved(1, Capacity);
    expectRoundTrips(improved, {oneFile(bitmap(201, 201 * 3 * 150 + 54))});
    ASSERT_EQ(improved.records.size(), 1u);
    EXPECT_EQ(improved.records[0].type, uint32_t{Segment::Image});
    EXPECT_EQ(improved.records[0].parameter, 204u);
}

// The window matcher's word alignment and minimum match follow the detected
// type; tables are never given to it. Each file is coded twice, in two
// blocks, so that the second copy finds the first in the window.
TEST(SegmentRecords, HistoryMatchSettingsFollowTheType) {
    std::vector<uint8_t> twoColours = bitmap(300, 120000);  // few colours: stored
    // Whole pixels alternate between black and white: bytes 54 to 56 are 0x00, 57 to 59 are 0xFF.
    // The bitmap header is kept, so the change from image to stored comes from the pixels.
    for (size_t i = 54; i < twoColours.size(); ++i) twoColours[i] = (i - 54) / 3 % 2 ? 0xFF : 0x00;
    std::vector<uint8_t> targa32 = smoothPixels(150000, 8);  // improved: generic with parameter 2
    std::fill(targa32.begin(), targa32.begin() + 18, 0);
    put32(targa32, 0, 0x00020000);
    targa32[12] = 0x2C, targa32[13] = 1;
    targa32[16] = 32;
    std::vector<uint8_t> text = corpusFile("alice29.txt");
    text.resize(100000);
    const uint32_t n1 = 101001;
    const std::vector<uint8_t> table =
        probed(n1, {{4 * (n1 / 8), 0x00C0C8C1}, {4 * (n1 / 16), 0x00BC3E43}, {4 * (n1 / 32), 0x0000F541}});
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        // These are the expected historyLzp, historyAligned and historyMinWords of the second
        // copy. A table has zeros in all three, since no match is tried for it.
        uint32_t applied, aligned, minWords;
    };
    const Case cases[] = {
        {"noise", randomBytes(100000, 40), 1, 0, 4},
        {"wave", waveFile(30000), 1, 1, 4},
        {"text", text, 1, 0, 9},
        {"executable", segtest::syntheticCode(100000, 41, true), 1, 0, 4},
        {"generic with parameter 2", targa32, 1, 0, 32},
        {"stored over 4096 bytes", twoColours, 1, 0, 32},
        {"image", bitmap(300, 150000), 1, 0, 32},
        {"table", table, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // A new codec for each case means that the window holds the first copy and nothing from
        // other cases when the second is coded.
        Codec codec(1, Capacity);
        expectRoundTrips(codec, {oneFile(c.data), oneFile(c.data)});
        ASSERT_EQ(codec.records.size(), 1u) << c.what;
        const Record& r = codec.records[0];
        // All the cases are transformed, the table too, although it does without the history
        // match.
        EXPECT_EQ(r.transformed, 1u) << c.what;
        EXPECT_EQ(r.historyLzp, c.applied) << c.what;
        EXPECT_EQ(r.historyAligned, c.aligned) << c.what;
        EXPECT_EQ(r.historyMinWords, c.minWords) << c.what;
    }
}

// Prefix references: of two earlier segments that match equally far, the
// lower history index is taken.
TEST(SegmentRecords, PrefixTieTakesTheLowerIndex) {
    Codec codec(0, Capacity);
    const std::vector<uint8_t> a = randomBytes(3000, 42);
    std::vector<uint8_t> longer = a;
    append(longer, randomBytes(2000, 43));
    // The third file agrees with entries 0 and 1 for 3000 bytes each and then goes its own way,
    // which makes the tie. The second file already refers to entry 0, yet it takes up an index
    // itself.
    expectRoundTrips(codec, {filesInOneBlock({a, a, longer})});
    ASSERT_EQ(codec.records.size(), 3u);
    EXPECT_EQ(codec.records[1].prefixIndex, 0u);
    EXPECT_EQ(codec.records[2].prefix, 1u);
    EXPECT_EQ(codec.records[2].prefixIndex, 0u);
    EXPECT_EQ(codec.records[2].prefixLength, 3000u);
}

// Generic data the delta filter declines goes to the repeat filter alone;
// audio the audio coder declines after the word-aligned repeat filter took
// it is coded again from its own bytes (not from the repeat filter's
// output, which the generic record could not describe).
TEST(SegmentRecords, FallbacksOfDeclinedFilters) {
    std::vector<uint8_t> twice = randomBytes(60000, 44);
    // The argument is a temporary copy. Appending the vector to itself would read from storage
    // that may be given up when it grows.
    append(twice, std::vector<uint8_t>(twice));
    Codec basic(0, Capacity);
    expectRoundTrips(basic, {oneFile(twice)});
    ASSERT_EQ(basic.records.size(), 1u);
    EXPECT_EQ(basic.records[0].type, uint32_t{Segment::RepeatOnly});
    // Of the 120000 bytes the first 60000 are noise and cannot shrink, so this bound requires the
    // second half to cost almost nothing.
    EXPECT_LT(basic.codedLength, 70000u);

    // The header is a valid wave header but the samples are noise that repeats after 60000 bytes.
    // So the audio path is chosen and then declined, while the repeat filter still has something
    // to find.
    std::vector<uint8_t> noisyWave = riffWave(2, 16, 4, 44);
    append(noisyWave, twice);
    for (uint32_t method : {1u, 2u}) {
        Codec codec(method, Capacity);
        expectRoundTrips(codec, {oneFile(noisyWave)});
        ASSERT_EQ(codec.records.size(), 1u) << method;
        EXPECT_EQ(codec.records[0].type, uint32_t{Segment::RepeatOnly}) << method;
        EXPECT_TRUE(codec.sideBytes.empty()) << method;  // the declined audio left nothing behind
        EXPECT_LT(codec.codedLength, 70000u) << method;
    }
}

// ---------------------------------------------------------------- damage

// Flips bits of the header bits and bytes of the coded block; the decoder
// must fail cleanly or produce at most its capacity.
TEST(SegmentDamage, RandomCorruptionFailsCleanly) {
    for (uint32_t method : {0u, 1u, 2u}) {
        Codec codec(method, Capacity);
        const Block first = oneFile(randomBytes(100000, 20));
        // The matches of the damaged block can then refer to a window with contents. The trials
        // below share this codec: they limit the length of the result and do not compare bytes, so
        // what a failed trial leaves in the window does not matter.
        expectRoundTrips(codec, {first});  // fills the history window
        const Block b = mixedBlock(3);
        codec.encode(b.data, b.fileEnds);
        const std::vector<uint8_t> bytes = codec.codedBytes();
        const uint32_t bitCount = codec.encoderBits.bitCount();
        std::mt19937 rng(method + 100);
        for (uint32_t trial = 0; trial < 150; ++trial) {
            BitArray bits;
            // The bit count is rounded up to whole bytes. The header, the coded bytes and the side
            // bytes are copied anew in each trial, so damage does not add up from one trial to the
            // next.
            std::vector<uint8_t> header(codec.encoderBits.data(), codec.encoderBits.data() + (bitCount + 7) / 8);
            std::vector<uint8_t> damaged = bytes;
            std::vector<uint8_t> side = codec.sideBytes;
            const uint32_t flips = 1 + rng() % 4;
            for (uint32_t f = 0; f < flips; ++f) {
                const uint32_t where = rng() % 3;
                if (where == 0) {
                    const uint32_t bit = rng() % bitCount;
                    // Bit 0 is the top bit of byte 0, so bit 10 is mask 0x20 in byte 1.
                    header[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
                } else if (where == 1 || side.empty()) {
                    // The mask runs from 1 to 255 and is never 0, so this step surely changes the
                    // byte it hits.
                    damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
                } else {
                    side[rng() % side.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
                }
            }
            uint32_t keptBits = bitCount;
            // This applies to trials 9, 19 and so on, 15 of the 150. The count kept is below the
            // full one and may be 0, in which case the decoder gets no record at all.
            if (trial % 10 == 9) keptBits = rng() % bitCount;  // truncated header
            std::memcpy(bits.setBitCount(keptBits), header.data(), (keptBits + 7) / 8);
            const uint32_t m = codec.decode(damaged, bits, side);
            EXPECT_LE(m, codec.capacity) << "method " << method << " trial " << trial;
        }
    }
}

// Damage makes decoding in two halves fail where decoding the whole block
// fails, and give the same bytes where it does not.
TEST(SegmentDamage, SplitDecodingFailsWhereWholeBlockDecodingFails) {
    const Block first = oneFile(randomBytes(100000, 21));
    const Block b = mixedBlock(4);
    for (uint32_t method : {0u, 1u, 2u}) {
        std::mt19937 rng(method + 200);
        for (uint32_t trial = 0; trial < (method == 2 ? 6u : 18u); ++trial) {
            // Fresh decoders: a failed block leaves the window as it was
            // only up to its failure.
            Codec codec(method, Capacity);
            segtest::SplitDecoder split(method, Capacity);
            for (const Block* block : {&first, &b}) {
                codec.encode(block->data, block->fileEnds);
                // The second block is encoded but left undecoded, so both decoders stand just
                // after the first block when they are given the damaged form of the second.
                if (block == &b) break;
                ASSERT_EQ(codec.decode(codec.codedBytes(), codec.encoderBits, codec.sideBytes), first.data.size());
                ASSERT_EQ(split.decode(codec.codedBytes(), codec.encoderBits, codec.sideBytes), first.data.size());
            }
            const uint32_t bitCount = codec.encoderBits.bitCount();
            std::vector<uint8_t> header(codec.encoderBits.data(), codec.encoderBits.data() + (bitCount + 7) / 8);
            std::vector<uint8_t> damaged = codec.codedBytes();
            std::vector<uint8_t> side = codec.sideBytes;
            // One place is damaged per trial, in turn the header bits, the coded bytes and the
            // side bytes. Both 6 and 18 are multiples of 3, so the three kinds come up equally
            // often.
            if (trial % 3 == 0) {
                const uint32_t bit = rng() % bitCount;
                header[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            } else if (trial % 3 == 1 || side.empty()) {
                damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            } else {
                side[rng() % side.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            }
            BitArray bits;
            std::memcpy(bits.setBitCount(bitCount), header.data(), header.size());
            const uint32_t m = codec.decode(damaged, bits, side);
            // A failure counts as 0 bytes, so equal lengths mean that both fail or neither does.
            // The bytes are compared up to that length, and a failed block leaves nothing to
            // compare.
            ASSERT_EQ(split.decode(damaged, bits, side), m) << "method " << method << " trial " << trial;
            EXPECT_TRUE(std::equal(split.output.begin(), split.output.begin() + m, codec.output.begin()))
                << "method " << method << " trial " << trial;
        }
    }
}

// Records forged to point outside what the decoder has.
TEST(SegmentDamage, ForgedRecordsAreRejected) {
    struct Field {
        uint32_t value;
        uint32_t bits;
    };
    struct Case {
        const char* what;
        // The fields are a 25-bit length, a transformed bit, a 3-bit type and a prefix bit. If the
        // prefix bit is set, a 12-bit history index and a 25-bit prefix length come next. The bits
        // after that depend on the type.
        std::vector<Field> fields;  // after a first raw record of 2000 bytes
    };
    // The second record claims 100 bytes in each case. The raw record before it is history entry 0
    // with 2000 bytes, so index 1 has not been written, and a prefix of 2001 bytes is one longer
    // than entry 0. 0x1FFFFF0 still fits 25 bits but is far above the capacity of 2097152.
    const Case cases[] = {
        {"prefix from an entry not written", {{100, 25}, {1, 1}, {5, 3}, {1, 1}, {1, 12}, {10, 25}, {0, 1}}},
        {"prefix longer than its entry", {{100, 25}, {1, 1}, {5, 3}, {1, 1}, {0, 12}, {2001, 25}, {0, 1}}},
        {"prefix past the capacity", {{100, 25}, {1, 1}, {5, 3}, {1, 1}, {0, 12}, {0x1FFFFF0, 25}, {0, 1}}},
        {"LZP code on noise", {{100, 25}, {1, 1}, {0, 3}, {0, 1}, {1, 1}, {0, 1}}},
        {"repeat-only code on noise", {{100, 25}, {1, 1}, {6, 3}, {0, 1}, {0, 1}}},
        {"history match on an empty window", {{100, 25}, {1, 1}, {5, 3}, {0, 1}, {1, 1}, {0, 1}, {31, 5}}},
        {"audio without side bytes", {{100, 25}, {1, 1}, {1, 3}, {0, 1}, {3, 2}, {44, 6}, {56, 25}, {0, 1}, {0, 1}}},
        {"record cut short", {{100, 25}, {1, 1}, {7, 3}, {0, 1}}},
    };
    std::vector<uint8_t> src = randomBytes(2100, 30);
    // Bytes 0 to 1999 serve the raw record, and the last 100 are what the second record would
    // decode.
    for (uint32_t i = 2000; i < 2100; i += 2) src[i] = 0x7B, src[i + 1] = 0xF0;  // escapes galore
    for (const Case& c : cases) {
        Codec codec(1, Capacity);
        BitArray bits;
        bits.putBits(2000, 25);
        bits.putBits(0, 1);
        for (const Field& f : c.fields) bits.putBits(f.value, f.bits);
        bits.putBits(Segment::EndMarker, 25);
        // The raw record is sound by itself, yet the result is 0 and not 2000: one bad record
        // rejects the whole block.
        EXPECT_EQ(codec.decode(src, bits, {}), 0u) << c.what;
    }
    // The same frame with a sound stored record decodes.
    Codec codec(1, Capacity);
    BitArray bits;
    bits.putBits(2000, 25);
    bits.putBits(0, 1);
    for (Field f : std::vector<Field>{{100, 25}, {1, 1}, {5, 3}, {1, 1}, {0, 12}, {2000, 25}, {0, 1}})
        bits.putBits(f.value, f.bits);
    bits.putBits(Segment::EndMarker, 25);
    // 2000 raw bytes, the 2000 bytes of the prefix taken from them and the 100 bytes stored after
    // it make 4100. This shows that the frame built above is read as meant, and that the refusals
    // come from the forged fields.
    EXPECT_EQ(codec.decode(src, bits, {}), 4100u);
}

// ---------------------------------------------------------------- block compressor

TEST(SegmentThroughBlockCoder, MixedBlocksForEveryMethod) {
    for (int method : {0, 1, 2}) {
        const std::vector<uint8_t> wave = waveFile(70000);
        // The second and third blocks hold one file of 500000 bytes cut at 400000, so the
        // executable type has to be carried through the block compressor too. The fourth has the
        // same wave before and after a text.
        const std::vector<Block> blocks = {mixedBlock(4),
                                           {segtest::syntheticCode(400000, 6, true), {500000}},
                                           {randomBytes(100000, 7), {100000}},
                                           filesInOneBlock({wave, corpusFile("alice29.txt"), wave}),
                                           oneFile(corpusFile("kennedy.xls"))};
        VectorPipe sink;
        {
            BlockCoder encoder(LargeCapacity, method, &sink, nullptr);
            ASSERT_EQ(encoder.start(), 0);
            for (const Block& b : blocks) {
                // encodeBlock is given just a length and the file ends, so the data must be in the
                // encoder's own buffer beforehand.
                std::copy(b.data.begin(), b.data.end(), encoder.blockBuffer());
                ASSERT_EQ(encoder.encodeBlock(static_cast<uint32_t>(b.data.size()), b.fileEnds), 0);
            }
            // This ends the stream after the last block. The scope then destroys the encoder
            // before sink.bytes is read for decoding.
            encoder.finish();
        }
        MemIO input(0);
        input.attach(sink.bytes.data(), sink.bytes.size());
        BlockCoder decoder(LargeCapacity, method, &input, nullptr);
        ASSERT_EQ(decoder.start(), 0);
        for (size_t i = 0; i < blocks.size(); ++i) {
            const int32_t r = decoder.decodeBlock(false);
            ASSERT_EQ(r, static_cast<int32_t>(blocks[i].data.size())) << "method " << method << " block " << i;
            // Each block is checked before the next is decoded, because output() is asked for the
            // current block and takes no index.
            ASSERT_TRUE(std::equal(blocks[i].data.begin(), blocks[i].data.end(), decoder.output()));
        }
        // After the last block, decodeBlock reports the end with 0, which is not an error here.
        // The closing check follows once that end has been reached.
        EXPECT_EQ(decoder.decodeBlock(false), 0);
        EXPECT_EQ(decoder.verifyEnd(), 0);
    }
}

}  // namespace
