// The creator's pure helpers: the file end list handed to the block
// compressor and the media names of adaptive filling.
#include <gtest/gtest.h>

#include "archive/Creator.h"

namespace {

using Ends = std::vector<uint32_t>;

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
        for (size_t b = 0; b < c.blocks.size(); ++b) {
            ASSERT_TRUE(list.build(sizes, static_cast<uint32_t>(c.sizes.size()), c.blocks[b]));
            EXPECT_EQ(list.list(), c.lists[b]) << "block " << b;
        }
    }
}

TEST(FileEndList, MoreBytesThanTheFilesHoldFails) {
    std::vector<uint64_t> sizes = {5, 0};
    KYTArchiver::FileEndList list;
    EXPECT_FALSE(list.build(sizes, 1, 10));
}

TEST(MediaNames, ExtensionsWithoutRegardToCase) {
    for (const char* name : {"a.wav", "dir/x.WAV", "song.mp3", "pic.TIFF", "p.tif", "old.kyt", "z.zip", "i.png"})
        EXPECT_TRUE(IsMediaName(name)) << name;
    for (const char* name : {".wav", "wav", "a.wave", "a.txt", "mp3", "x.tiffx"}) EXPECT_FALSE(IsMediaName(name)) << name;
    EXPECT_TRUE(IsWaveName("B.Wav"));
    EXPECT_FALSE(IsWaveName("b.mp3"));
}

}  // namespace
