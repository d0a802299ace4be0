// Where the creator cuts blocks: archives made by the kyt binary are taken
// apart block by block, and the block lengths are compared with what the
// filling rules prescribe for the files and options given.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "archive/Settings.h"
#include "archive/Format.h"
#include "blockcoder/BlockCoder.h"
#include "coding/RangeCoder.h"
#include "common/corpus.h"
#include "crypto/Checksum.h"
#include "stream/DiskIO.h"
#include "support.h"

using namespace e2e;

namespace {

constexpr uint32_t kCap = 1048575;   // -b1

struct Layout {
    std::string error;
    uint8_t header[ArchiveHeaderSize] = {};
    DirectoryStart start;
    std::vector<DirectoryEntry> entries;
    uint32_t blockSizeCode = 0;
    uint32_t method = 0;
    std::vector<uint32_t> blocks;
};

// Reads an unencrypted single-file archive: directory, then every block
// with its data checksum, up to the end record.
Layout takeApart(const fs::path& archive) {
    Layout layout;
    DiskIO disk(0);
    uint8_t* header = layout.header;
    if (disk.open(archive.c_str()) != 0 || disk.read(header, ArchiveHeaderSize) != ArchiveHeaderSize) {
        layout.error = "cannot read the header";
        return layout;
    }
    RangeCoder coder;
    coder.startDecoding(disk);
    DirectoryStart& start = layout.start;
    DecodeDirectoryStart(coder, start);
    NameAlphabet alphabet(start.nameAlphabet);
    std::unique_ptr<Checksum> directorySum(createChecksum(start.headerChecksum));
    if (ReadDirectoryEntries(coder, alphabet, directorySum.get(), layout.entries) != DirectoryOk) {
        layout.error = "damaged directory";
        return layout;
    }
    DirectoryEnd end;
    DecodeDirectoryEnd(coder, end);
    layout.blockSizeCode = end.blockSizeCode;
    layout.method = end.method;
    std::unique_ptr<Checksum> headerSum(createChecksum(start.headerChecksum));
    std::unique_ptr<Checksum> dataSum(createChecksum(start.dataChecksum));
    BlockCoder blocks(blockSizeOfCode(end.blockSizeCode), static_cast<int>(end.method), &disk, headerSum.get());
    if (blocks.start() != 0) {
        layout.error = "block decoder does not start";
        return layout;
    }
    while (true) {
        int32_t n = blocks.decodeBlock(false);
        if (n < 0) {
            layout.error = "damaged block " + std::to_string(layout.blocks.size());
            return layout;
        }
        if (n == 0) break;
        layout.blocks.push_back(static_cast<uint32_t>(n));
        if (dataSum) {
            uint8_t stored[64];
            disk.read(stored, static_cast<uint32_t>(dataSum->size()));
        }
    }
    if (blocks.verifyEnd() != 0) layout.error = "bad end record";
    return layout;
}

// Bytes following a short cycle: very few distinct byte pairs.
std::vector<uint8_t> cyclic(size_t n, const char* cycle = "abc") {
    std::vector<uint8_t> out(n);
    const size_t k = std::char_traits<char>::length(cycle);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(cycle[i % k]);
    return out;
}

// Bytes drawn evenly from `symbols` values, so that about symbols^2 byte
// pairs occur, each often enough that the content never looks changed.
std::vector<uint8_t> overAlphabet(size_t n, uint32_t symbols, uint32_t seed) {
    std::vector<uint8_t> out = randomBytes(n, seed);
    for (uint8_t& b : out) b = static_cast<uint8_t>(32 + b % symbols);
    return out;
}

std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct FileSpec {
    std::string name;
    std::vector<uint8_t> data;
};

Layout create(const TempDir& d, const std::vector<FileSpec>& files, const std::vector<std::string>& options,
              const std::vector<std::string>& patterns = {"in/*", "-b1"}) {
    for (const FileSpec& f : files) {
        fs::create_directories((d / "in" / f.name).parent_path());
        writeFile(d / "in" / f.name, f.data);
    }
    std::vector<std::string> args = {"c", "arc", "-y"};
    args.insert(args.end(), patterns.begin(), patterns.end());
    args.insert(args.end(), options.begin(), options.end());
    RunResult r = run(d.path(), args);
    if (r.status != 0) {
        Layout failed;
        failed.error = "create failed: " + r.output;
        return failed;
    }
    return takeApart(d / "arc.KYT");
}

uint32_t sum(const std::vector<uint32_t>& v) { return std::accumulate(v.begin(), v.end(), 0u); }

TEST(BlockLayout, PlainFilling) {
    struct Case {
        const char* label;
        std::vector<std::string> options;
        std::vector<uint32_t> blocks;
    };
    // Directory order is by size, largest first, in both modes.
    const std::vector<FileSpec> files = {{"big.bin", randomBytes(1500000, 1)},
                                         {"mid.bin", randomBytes(300000, 2)},
                                         {"small.bin", randomBytes(100000, 3)}};
    const Case cases[] = {
        {"normal: every block holds one file", {"-ad", "-on"}, {kCap, 1500000 - kCap, 300000, 100000}},
        {"solid: blocks filled across files", {"-ad", "-os"}, {kCap, 1900000 - kCap}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir d;
        Layout layout = create(d, files, c.options);
        ASSERT_EQ(layout.error, "");
        ASSERT_EQ(layout.entries.size(), 3u);
        EXPECT_EQ(layout.entries[0].name, "big.bin");
        EXPECT_EQ(layout.blocks, c.blocks);
    }
}

// The default end (cap - cap/32) is passed over to the full capacity when
// the block has at most 999 distinct byte pairs, or more than
// (200 * (cap >> 21) + 6000) / 2 of them; in between the block ends there.
TEST(BlockLayout, AdaptiveDefaultEndDependsOnDistinctPairs) {
    struct Case {
        const char* label;
        uint32_t symbols;
        uint32_t firstBlock;
    };
    const uint32_t defaultEnd = kCap - kCap / 32;
    const Case cases[] = {
        {"30 symbols: about 900 pairs", 30, kCap},
        {"45 symbols: about 2000 pairs", 45, defaultEnd},
        {"60 symbols: about 3600 pairs", 60, kCap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir d;
        Layout layout = create(d, {{"t.txt", overAlphabet(1400000, c.symbols, c.symbols)}}, {"-ab", "-os"});
        ASSERT_EQ(layout.error, "");
        ASSERT_EQ(layout.blocks.size(), 2u);
        EXPECT_EQ(layout.blocks[0], c.firstBlock);
        EXPECT_EQ(sum(layout.blocks), 1400000u);
    }
}

// A file that ends inside the block ends the block there when it is
// larger than its last byte's offset + 1024 (most of it lay in earlier
// blocks), even inside a solid group; files that began in the block do not.
TEST(BlockLayout, AdaptiveEndsAfterAFileFromEarlierBlocks) {
    TempDir d;
    Layout layout = create(d, {{"a.txt", cyclic(1200000)}, {"b.txt", cyclic(200000, "xyz")}, {"c.txt", cyclic(1000, "pq")}},
                           {"-ab", "-os"});
    ASSERT_EQ(layout.error, "");
    EXPECT_EQ(layout.blocks, (std::vector<uint32_t>{kCap, 1200000 - kCap, 201000}));
}

// A change of content inside a media file that the block began with
// switches to media mode with -af: the rest of that file, then whole .wav
// files that fit, and nothing else. -ab ends the block at the change.
TEST(BlockLayout, MediaModeTakesTheFileAndWaveFollowers) {
    const std::vector<FileSpec> files = {{"a.wav", joined(cyclic(600000), randomBytes(300000, 7))},
                                         {"b.WAV", randomBytes(100000, 8)},
                                         {"c.bmp", randomBytes(50000, 9)}};
    {
        TempDir d;
        Layout layout = create(d, files, {"-af", "-os"});
        ASSERT_EQ(layout.error, "");
        EXPECT_EQ(layout.blocks, (std::vector<uint32_t>{1000000, 50000}));
    }
    {
        TempDir d;
        Layout layout = create(d, files, {"-ab", "-os"});
        ASSERT_EQ(layout.error, "");
        ASSERT_GE(layout.blocks.size(), 2u);
        EXPECT_GT(layout.blocks[0], 600000u);
        EXPECT_LT(layout.blocks[0], 602000u);
        EXPECT_EQ(sum(layout.blocks), 1050000u);
    }
}

// Media mode only applies to the file noted when the block began: a change
// inside a later media file ends the block as usual.
TEST(BlockLayout, MediaModeOnlyForTheNotedFile) {
    TempDir d;
    Layout layout = create(d, {{"x.txt", cyclic(600000)}, {"a.wav", randomBytes(300000, 11)}}, {"-af", "-os"});
    ASSERT_EQ(layout.error, "");
    ASSERT_GE(layout.blocks.size(), 2u);
    EXPECT_GT(layout.blocks[0], 600000u);
    EXPECT_LT(layout.blocks[0], 602000u);
}

// With three files and the first of 585001..589499 bytes, the analysis
// modes start a group at the third file whatever the second one's size:
// the last small text file then fills a block of its own instead of
// joining the text before it.
TEST(BlockLayout, ThreeFileOverrideStartsAGroupAtTheThirdFile) {
    const std::vector<uint8_t> text = readFile(kyttest::corpusDir() / "alice29.txt");
    const std::vector<uint8_t> head(text.begin(), text.begin() + 100000);
    const std::vector<uint8_t> tail(text.begin() + 100000, text.begin() + 100500);
    TempDir d;
    Layout layout = create(d, {{"r.bin", randomBytes(587000, 3)}, {"t.txt", head}, {"s.txt", tail}}, {"-oz"});
    ASSERT_EQ(layout.error, "");
    ASSERT_EQ(layout.entries.size(), 3u);
    EXPECT_EQ(layout.entries[2].name, "s.txt");
    ASSERT_GE(layout.blocks.size(), 2u);
    EXPECT_EQ(layout.blocks.back(), 500u);
    EXPECT_EQ(layout.blocks[layout.blocks.size() - 2], 100000u);
    EXPECT_EQ(sum(layout.blocks), 687500u);
}

// ------------------------------------------------ header and directory

std::vector<std::string> storedNames(const Layout& layout) {
    std::vector<std::string> names;
    for (const DirectoryEntry& e : layout.entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ArchiveHead, HeaderWordForCipherHidingAndVolumes) {
    struct Case {
        const char* label;
        std::vector<std::string> options;
        std::string input;
        uint8_t byte3, byte4;
    };
    const std::string pw = "pass word\npass word\n";
    const Case cases[] = {
        {"plain", {}, "", 0x1E, 0x48},
        {"AES", {"-ca"}, pw, 0x1E, 0x49},
        {"Twofish", {"-ct"}, pw, 0x1E, 0x4E},
        {"Twofish hidden", {"-ct", "-s"}, pw, 0x1E, 0x4F},
        {"hiding without a cipher", {"-s"}, "", 0x1E, 0x48},
        {"volumes", {"-u64"}, "", 0x9E, 0x48},
        {"volumes, Twofish", {"-u64", "-ct"}, pw, 0x9E, 0x4E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir d;
        writeFile(d / "f.txt", std::string("some text"));
        std::vector<std::string> args = {"c", "a", "f.txt"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = run(d.path(), args, c.input);
        ASSERT_EQ(r.status, 0) << r.output;
        std::vector<uint8_t> bytes = readFile(d / "a.KYT");
        ASSERT_GE(bytes.size(), 5u);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "KYT");
        EXPECT_EQ(bytes[3], c.byte3);
        EXPECT_EQ(bytes[4], c.byte4);
    }
}

TEST(ArchiveHead, DirectoryItemsFollowTheOptions) {
    TempDir d;
    Layout layout = create(d, {{"f.bin", randomBytes(1000, 1)}}, {"-hc:m", "-m3"}, {"in/*"});
    ASSERT_EQ(layout.error, "");
    EXPECT_EQ(layout.start.headerChecksum, 2);
    EXPECT_EQ(layout.start.dataChecksum, 5);
    EXPECT_EQ(layout.method, 2u);
}

// The block-size code is lowered to total / 524288 when the data is smaller
// than the block size less 524288, and kept otherwise.
TEST(ArchiveHead, BlockSizeCodeIsLoweredToTheData) {
    struct Case {
        uint32_t total;
        const char* option;
        uint32_t code;
    };
    const Case cases[] = {
        {100 * 1024, "-b5", 0},
        {1600000, "-b5", 3},
        {2621438, "-b5", 4},        // just below 3145727 - 524288
        {2621439, "-b5", 4},        // not below: kept
        {3000000, "-b63", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        TempDir d;
        Layout layout = create(d, {{"f.bin", cyclic(c.total)}}, {}, {"in/*", c.option, "-ad"});
        ASSERT_EQ(layout.error, "");
        EXPECT_EQ(layout.blockSizeCode, c.code);
    }
}

// Stored names lose the directory part of the longest pattern that starts
// them (relative mode) or keep only their last component (names-only); the
// compact alphabet is chosen unless a stored name needs another character.
// A backslash separates directories as a slash does.
TEST(ArchiveHead, StoredNamesAndAlphabet) {
    struct Case {
        const char* label;
        std::vector<FileSpec> files;
        std::vector<std::string> patterns;
        std::vector<std::string> names;
        int alphabet;
    };
    const std::vector<uint8_t> x = {'x'};
    const Case cases[] = {
        {"relative, longest pattern first",
         {{"x.txt", x}, {"sub/y.txt", x}},
         {"in/sub/*.txt", "in/*.txt"},
         {"x.txt", "y.txt"},
         AlphabetCompact},
        {"names only", {{"sub/deep/z-1_A.txt", x}}, {"in", "-r", "-pn"}, {"z-1_A.txt"}, AlphabetCompact},
        {"pattern without a directory part", {{"sub/y.txt", x}}, {"in", "-r"}, {"in/sub/y.txt"}, AlphabetCompact},
        {"a character outside the compact alphabet", {{"a#b.txt", x}}, {"in/*"}, {"a#b.txt"}, AlphabetExtended},
        {"backslash separator, recursing", {{"x.txt", x}, {"sub/y.txt", x}}, {"in\\sub", "-r"}, {"sub/y.txt"},
         AlphabetCompact},
        {"backslash separator", {{"x.txt", x}, {"sub/y.txt", x}}, {"in\\*.txt"}, {"x.txt"}, AlphabetCompact},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir d;
        Layout layout = create(d, c.files, {}, c.patterns);
        ASSERT_EQ(layout.error, "");
        EXPECT_EQ(storedNames(layout), c.names);
        EXPECT_EQ(layout.start.nameAlphabet, c.alphabet);
    }
}

}  // namespace
