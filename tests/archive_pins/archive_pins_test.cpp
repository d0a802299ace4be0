// Pinned whole archives: the kyt binary compresses a fixed generated tree
// with fixed options (unencrypted), and the SHA-256 of the archive must not
// change. The encoders' decisions (filters, block filling, block sorting,
// coding) are all part of the format, so a speed-up that alters one output
// bit anywhere fails here. The tree holds real text and binaries, record
// and sample data for the delta filters, repeats across 1 MiB blocks for the
// history filter, noise and a content change for adaptive filling, and media
// names for the media mode. Every archive is also extracted and compared.
//
// Run with KYT_PINS_PRINT=1 to print the table afresh (only when a format
// change is intended), and with KYT_PINS_BINARY=<kyt> to test another build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/corpus.h"
#include "common/sha256_hex.h"
#include "e2e/support.h"

using namespace e2e;

namespace {

struct Pin {
    const char* name;
    std::vector<std::string> options;
    const char* sha256;
};

const Pin Pins[] = {
    {"m1_plain", {"-m1", "-ad", "-b1"}, "ad9c3399e205b12fbf9a7f2934531f9449fb62e9896680f799556d32e295c77a"},
    {"m1_media", {"-m1", "-af", "-b1"}, "b2ed6d7ebeba0fbb9a4f7b63566e1877380bf537a2acc9355896d51601e31487"},
    {"m2_adaptive", {"-m2", "-ab", "-b1"}, "a9cfc0e206f566f23540597a9826bdf35cb4d634d17ed41ff26debd89e25d6da"},
    {"m2_media", {"-m2", "-af", "-b1"}, "4f2932003bc27c778704b0275fb903400a06fd2081636465225df36ee1e79c67"},
    {"m2_plain_big", {"-m2", "-ad", "-b3"}, "5c56e5915c0c1fd7e4aca7ba04a7e2d4e7d9c531dbf7472be90552d71c7522d0"},
    {"m3_plain", {"-m3", "-ad", "-b1"}, "851a90a572ba0d1242415346a36b2092d330be3a9902c5bd4190ed6654fb8f3a"},
    {"m3_adaptive", {"-m3", "-ab", "-b1"}, "b2395bf63d65da49bc121d2bf160c1c9de72f53fc6a2d4df4fcc322d17473017"},
    {"m3_media", {"-m3", "-af", "-b1"}, "f084846f9b4a8eba08a322d773f1c548df04e601c3aaded47b250e85f03e2d9d"},
};

uint32_t nextRandom(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

void put16(std::vector<uint8_t>& v, int x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// Smooth 24-bit pixels with a little noise (delta at 3 and at the row).
std::vector<uint8_t> pixels(uint32_t width, uint32_t height, uint32_t seed) {
    std::vector<uint8_t> v;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                v.push_back(static_cast<uint8_t>((x * (c + 1) + y * 2 + c * 40) / 3 + nextRandom(seed) % 3));
    return v;
}

// 16-bit stereo samples of two slow tones with noise.
std::vector<uint8_t> samples(uint32_t frames, uint32_t seed) {
    std::vector<uint8_t> v;
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = i / 44100.0;
        put16(v, static_cast<int>(9000 * std::sin(2 * M_PI * 220 * t)) + static_cast<int>(nextRandom(seed) % 64));
        put16(v, static_cast<int>(7000 * std::sin(2 * M_PI * 330 * t)) + static_cast<int>(nextRandom(seed) % 64));
    }
    return v;
}

// 12-byte records: a counter, a slowly rising value and a tag.
std::vector<uint8_t> records(uint32_t count, uint32_t seed) {
    std::vector<uint8_t> v;
    uint32_t value = 100000;
    for (uint32_t i = 0; i < count; ++i) {
        value += nextRandom(seed) % 40;
        for (uint32_t x : {1000 + i, value, 0x41420000u | (i % 7)})
            for (int b = 0; b < 4; ++b) v.push_back(static_cast<uint8_t>(x >> (8 * b)));
    }
    return v;
}

std::vector<uint8_t> firstBytes(std::vector<uint8_t> data, size_t n) {
    data.resize(std::min(data.size(), n));
    return data;
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> v;
    for (const auto& part : parts) v.insert(v.end(), part.begin(), part.end());
    return v;
}

// A copy of text with every 997th byte changed.
std::vector<uint8_t> edited(std::vector<uint8_t> text) {
    for (size_t i = 500; i < text.size(); i += 997) text[i] = static_cast<uint8_t>(text[i] ^ 0x20);
    return text;
}

void makePinTree(const fs::path& root) {
    copyCorpus(root / "corpus");
    makeMixedTree(root / "mixed");
    const fs::path corpus = kyttest::corpusDir();
    writeFile(root / "data" / "image.raw", pixels(640, 200, 5));
    writeFile(root / "data" / "tones.pcm", samples(90000, 6));
    writeFile(root / "data" / "table.bin", records(30000, 7));
    writeFile(root / "data" / "noise.bin", randomBytes(150000, 8));
    // Content changes inside one file: adaptive filling cuts the block at
    // the change (after 64 KiB and before it), and in a media file it
    // switches to media mode.
    writeFile(root / "data" / "changing.bin",
              concat({readFile(corpus / "lcet10.txt"), randomBytes(120000, 12), records(8000, 13)}));
    writeFile(root / "data" / "short-change.bin", concat({firstBytes(readFile(corpus / "asyoulik.txt"), 40000), randomBytes(30000, 14)}));
    writeFile(root / "media" / "scan.tif", concat({readFile(corpus / "plrabn12.txt"), randomBytes(60000, 15)}));
    writeFile(root / "later" / "alice-again.txt", edited(readFile(corpus / "alice29.txt")));
    writeFile(root / "later" / "sheet-again.xls", edited(readFile(corpus / "kennedy.xls")));
    writeFile(root / "media" / "picture.bmp", pixels(300, 120, 9));
    writeFile(root / "media" / "tones.wav", samples(20000, 10));
    writeFile(root / "media" / "photo.jpg", randomBytes(200000, 11));
    int64_t t = 1650000000;
    for (const char* dir : {"data", "later", "media"})
        for (const std::string& rel : listFiles(root / dir)) setTime(root / dir / rel, t += 7207);
}

class ArchivePins : public ::testing::TestWithParam<Pin> {};

TEST_P(ArchivePins, ArchiveBytesAreUnchanged) {
    const Pin& pin = GetParam();
    TempDir dir;
    makePinTree(dir / "tree");
    std::vector<std::string> args = {"c", "pin.kyt"};
    args.insert(args.end(), pin.options.begin(), pin.options.end());
    args.insert(args.end(), {"-y", "tree"});
    // KYT_PINS_BINARY: check another build of kyt against the same pins.
    const char* other = std::getenv("KYT_PINS_BINARY");
    const std::string program = other != nullptr ? other : KYT_BINARY;
    const RunResult made = run(dir.path(), args, "", 300000, program);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string hash = kyttest::sha256Hex({readFile(dir / "pin.kyt")});
    if (std::getenv("KYT_PINS_PRINT") != nullptr) std::printf("    {\"%s\", ..., \"%s\"},\n", pin.name, hash.c_str());
    EXPECT_EQ(hash, pin.sha256) << pin.name;

    fs::create_directories(dir / "out");
    const RunResult extracted =
        run(dir.path(), {"x", "pin.kyt", "-y", "-t" + (dir / "out").string()}, "", 300000, program);
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    EXPECT_EQ(compareTrees(dir / "tree", dir / "out" / "tree"), "");
}

INSTANTIATE_TEST_SUITE_P(Options, ArchivePins, ::testing::ValuesIn(Pins),
                         [](const ::testing::TestParamInfo<Pin>& param) { return std::string(param.param.name); });

}  // namespace
