/*
 * Sends each corpus file through the range coder and back using adaptive models over nibbles. The
 * file is read through a buffer on top of a disk reader, coded, required to shrink, and decoded to
 * the same bytes. Encoder and decoder each build fresh models, since both must adapt from the same
 * starting state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "common/corpus.h"
#include "coding/Model.h"
#include "coding_helpers.h"
#include "stream/BufferIO.h"
#include "stream/DiskIO.h"

namespace {

std::vector<uint8_t> readThroughChain(const std::string& path) {
    BufferIO in(1 << 16, new DiskIO(0), 0);
    // Opening and sizing go to the disk object directly, while the bytes are read through the
    // buffer.
    auto* disk = static_cast<DiskIO*>(in.under);
    EXPECT_EQ(disk->open(path.c_str()), 0);
    std::vector<uint8_t> bytes(static_cast<size_t>(disk->size()));
    EXPECT_EQ(in.read(bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
    return bytes;
}

// Order-0 byte coding as two nibbles: one model for the high nibble and one
// model per high nibble for the low one.
struct NibbleModels {
    explicit NibbleModels(EntropyCoder* coder) : high(coder, 16) {
        high.setLimits(24, 4096, 16384);
        for (auto& m : low) {
            m = std::make_unique<AdaptiveModel>(coder, 16);
            m->setLimits(16, 2048, 4096);
        }
    }
    void encode(uint8_t b) {
        high.encode(b >> 4);
        low[b >> 4]->encode(b & 15);
    }
    uint8_t decode() {
        // The high nibble has to come first because it selects the model for the low one: 0x4A is
        // 4 from high, then 10 from low[4].
        uint32_t h = high.decode();
        return static_cast<uint8_t>(h << 4 | low[h]->decode());
    }
    AdaptiveModel high;
    std::unique_ptr<AdaptiveModel> low[16];
};

TEST(Corpus, NibbleModelsRoundTripEveryFile) {
    std::filesystem::path dir = kyttest::corpusDir();
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().string());
        auto data = readThroughChain(entry.path().string());
        ASSERT_EQ(data.size(), entry.file_size());
        auto coded = rangeEncode(
            [&](RangeCoder& c) {
                NibbleModels models(&c);
                for (uint8_t b : data) models.encode(b);
            },
            data.size() + 1024);
        EXPECT_LT(coded.size(), data.size());
        rangeDecodeExactly(coded, [&](RangeCoder& c) {
            NibbleModels models(&c);
            for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(models.decode(), data[i]) << "at " << i;
        });
        ++files;
    }
    // The loop visits whatever the directory holds, so without this count an empty one would pass.
    EXPECT_EQ(files, std::size(kyttest::CorpusNames));
}

}  // namespace
