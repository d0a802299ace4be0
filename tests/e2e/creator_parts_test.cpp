// The creator's pure helpers: the file end list handed to the block
// compressor, where a block ends earlier when its headers do not fit, and
// the media names of adaptive filling.
#include <gtest/gtest.h>

#include "archive/Creator.h"

namespace {

using Ends = std::vector<uint32_t>;

// A list holds the offset at which each file ends in the block, then the block size once more to
// close it. A file going on past the block is given as block size plus one, with nothing after it:
// files of 10 and 50 bytes over two blocks of 30 give {10, 31}, then {30, 30}.
TEST(FileEndList, BlocksAcrossFilesAndEmptyFiles) {
    struct Case {
        const char* label;
        std::vector<uint64_t> sizes;
        std::vector<uint32_t> blocks;
        std::vector<Ends> lists;
    };
    const Case cases[] = {
        {"one block, an empty file inside", {10, 0, 5}, {15}, {{10, 10, 15, 15}}},
        {"one file over three blocks", {100}, {40, 40, 20}, {{41}, {41}, {20, 20}}},
        {"empty files after an exact end open the next list", {10, 20, 0, 0, 5}, {30, 5}, {{10, 30, 30}, {0, 0, 5, 5}}},
        {"a file ending inside, the next continuing", {10, 50}, {30, 30}, {{10, 31}, {30, 30}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint64_t> sizes = c.sizes;
        sizes.push_back(0);
        KYTArchiver::FileEndList list;
        // The same list and size table serve the blocks in order, since each build has to go on
        // where the block before it stopped.
        for (size_t b = 0; b < c.blocks.size(); ++b) {
            ASSERT_TRUE(list.build(sizes, static_cast<uint32_t>(c.sizes.size()), c.blocks[b]));
            EXPECT_EQ(list.list(), c.lists[b]) << "block " << b;
        }
    }
}

TEST(FileEndList, MoreBytesThanTheFilesHoldFails) {
    std::vector<uint64_t> sizes = {5, 0};
    KYTArchiver::FileEndList list;
    // The file holds 5 bytes and the block asks for 10.
    EXPECT_FALSE(list.build(sizes, 1, 10));
}

TEST(MediaNames, ExtensionsWithoutRegardToCase) {
    for (const char* name : {"a.wav", "dir/x.WAV", "song.mp3", "pic.TIFF", "p.tif", "old.kyt", "z.zip", "i.png"})
        EXPECT_TRUE(IsMediaName(name)) << name;
    // A dot with nothing before it starts no extension, and an extension must match whole, so
    // .wave and .tiffx do not count.
    for (const char* name : {".wav", "wav", "a.wave", "a.txt", "mp3", "x.tiffx"}) EXPECT_FALSE(IsMediaName(name)) << name;
    EXPECT_TRUE(IsWaveName("B.Wav"));
    EXPECT_FALSE(IsWaveName("b.mp3"));
}

}  // namespace

// The cut is the last end below n among the first fitting ones; 0 means no cut. With ends {10, 20,
// 40, 40}, n 40 and 4 fitting, both 40s are passed over and 20 is left.
TEST(EarlierBlockEnd, LastFittingFileEndInsideTheBlock) {
    struct Case {
        const char* label;
        Ends ends;
        uint32_t n;
        uint32_t fitting;
        uint32_t cut;
    };
    const Case cases[] = {
        {"the last fitting piece's end", {10, 20, 30, 40, 40}, 40, 3, 30},
        {"a piece ending at the block end cannot be the cut", {10, 20, 40, 40}, 40, 4, 20},
        {"empty files at the start give no cut", {0, 0, 5, 9, 9}, 9, 2, 0},
        {"empty files before the fitting end are passed over", {4, 4, 4, 9, 9}, 9, 3, 4},
        {"a file going on past the block", {50, 101}, 100, 2, 50},
        {"nothing fits", {10, 20, 20}, 20, 0, 0},
        {"more fitting than listed", {10, 20, 20}, 20, 9, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(EarlierBlockEnd(c.ends, c.n, c.fitting), c.cut);
    }
}
