// Pinned outputs of the block sort and the distance coder. Both encoders'
// decisions are part of the archive format, so any change that alters one
// output bit fails here. The inputs cover real text and binaries, noise,
// periodic blocks and one block above 2^24 bytes (the wide inverse path).
// Each case also decodes its own output back to the input.
//
// The pinned values were recorded before the hot paths were tuned; for
// grammar.lsp, xargs.1 and fields.c they were also reproduced by a separate
// implementation (a plain rotation sort and a second distance coder).
// Run with KYT_GOLDEN_PRINT=1 to print the table afresh (only when a format
// change is intended).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "blockcoder/BlockSort.h"
#include "blockcoder/DistanceCoder.h"
#include "common/distance_payload.h"
#include "common/sha256_hex.h"
#include "golden/golden_data.h"

namespace {

using golden::Bytes;

struct Pinned {
    const char* transform;  // SHA-256 of L followed by p (4 bytes, little-endian)
    const char* payload;    // SHA-256 of the distance coder's range bytes, then its raw-bit bytes
};

const std::map<std::string, Pinned> PinnedHashes = {
#include "golden/golden_hashes.inc"
};

struct Transformed {
    Bytes last;
    uint32_t primary;
};

Transformed forward(const Bytes& data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    Bytes block(data);
    block.resize(data.size() + BlockSortSpareBytes);
    std::vector<int32_t> ranks(n + 1);
    std::vector<uint32_t> scratch(BlockSortScratchWords);
    sortRotations(block.data(), ranks.data(), n, scratch.data());
    Transformed t{Bytes(n), 0};
    t.primary = transformOutput(block.data(), ranks.data(), t.last.data(), n);
    return t;
}

TEST(Golden, TransformAndDistanceCoderOutputsArePinned) {
    const bool print = std::getenv("KYT_GOLDEN_PRINT") != nullptr;
    DistanceCoder coder;
    for (const golden::Input& in : golden::inputs()) {
        SCOPED_TRACE(in.name);
        ASSERT_FALSE(in.data.empty()) << "missing corpus file";
        const uint32_t n = static_cast<uint32_t>(in.data.size());
        Transformed t = forward(in.data);
        Bytes primary{static_cast<uint8_t>(t.primary), static_cast<uint8_t>(t.primary >> 8),
                      static_cast<uint8_t>(t.primary >> 16), static_cast<uint8_t>(t.primary >> 24)};
        const std::string transformHash = kyttest::sha256Hex({t.last, primary});

        Bytes back(n);
        std::vector<uint32_t> work(n), scratch(InverseScratchWords);
        ASSERT_EQ(inverseTransform(t.last.data(), n, back.data(), work.data(), t.primary, scratch.data()), 0);
        EXPECT_TRUE(back == in.data) << "inverse transform";

        Bytes payload = kyttest::encodePayload(coder, t.last);
        const std::string payloadHash = kyttest::sha256Hex({payload});
        Bytes decoded;
        EXPECT_EQ(kyttest::decodePayload(coder, payload, n, decoded), n) << "distance decoder";
        EXPECT_TRUE(decoded == t.last) << "distance decoder";

        if (print) {
            std::printf("    {\"%s\", {\"%s\",\n      \"%s\"}},\n", in.name.c_str(), transformHash.c_str(),
                        payloadHash.c_str());
            continue;
        }
        auto pinned = PinnedHashes.find(in.name);
        ASSERT_NE(pinned, PinnedHashes.end()) << "no pinned hashes";
        EXPECT_EQ(transformHash, pinned->second.transform) << "transform output changed";
        EXPECT_EQ(payloadHash, pinned->second.payload) << "distance coder output changed";
    }
}

}  // namespace
