/*
 * Checks MD5, SHA-1 and SHA-256 through their common base class, from known digests down to the
 * internal counters. A message runs through reset, then update calls, then result or digest, and
 * reset also makes an object ready for the next message. The last test builds the objects in its
 * own storage so that it can look at the memory after destruction.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>

#include "crypto/Hash.h"
#include "vectors.h"

namespace {

// An unknown kind gives null, which the caller must check before use.
std::unique_ptr<BlockHash> hashFor(const std::string& kind)
{
    if (kind == "md5") return std::make_unique<MD5>();
    if (kind == "sha1") return std::make_unique<SHA1>();
    if (kind == "sha256") return std::make_unique<SHA256>();
    return nullptr;
}


} // namespace

TEST(Hash, KnownAnswers)
{
    auto vectors = loadVectors("hashes.txt");
    // Without a minimum count, an empty vector list would pass with nothing tested.
    ASSERT_GE(vectors.size(), 26u);
    for (const Vector& v : vectors) {
        std::unique_ptr<BlockHash> h = hashFor(v.kind);
        ASSERT_NE(h, nullptr) << v.where();
        Bytes msg = v.bytes("msg");
        h->reset();
        h->update(msg.data(), uint32_t(msg.size()));
        EXPECT_EQ(toHex(h->result(), size_t(h->size())), v.text("md")) << v.where();
    }
}

TEST(Hash, DigestLengthRules)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    const std::string full = "A9993E364706816ABA3E25717850C26C9CD0D89D";
    SHA1 h;
    struct Case {
        int32_t length;
        size_t written;
    };
    // Lengths 1 to 20 write that many leading bytes; zero, negative or larger lengths write the
    // full 20. So 7 yields the first 14 hex digits, while 21 and -3 yield all 40.
    for (Case c : {Case{1, 1}, Case{0, 20}, Case{21, 20}, Case{-3, 20}, Case{7, 7}, Case{20, 20}}) {
        uint8_t out[24];
        // The fill value shows any byte written past the expected length.
        std::memset(out, 0xEE, sizeof out);
        h.reset();
        h.update(abc, 3);
        h.digest(out, c.length);
        EXPECT_EQ(toHex(out, c.written), full.substr(0, 2 * c.written)) << c.length;
        for (size_t i = c.written; i < sizeof out; i++)
            EXPECT_EQ(out[i], 0xEE) << "byte " << i << " written for length " << c.length;
    }
    // A null target means the class's result area.
    h.reset();
    h.update(abc, 3);
    h.digest(nullptr, 0);
    EXPECT_EQ(toHex(h.resultBuffer(), 20), full);
}

TEST(Hash, CountsAndBlockBuffering)
{
    SHA256 h;
    h.reset();
    EXPECT_EQ(h.blockSize, 64);
    Bytes data(200, 0x61);
    // 70 = 64 + 6: one block is processed and 6 bytes wait. The next 58 make exactly 64, and that
    // full block is processed at once, leaving fill at 0.
    h.update(data.data(), 70);
    EXPECT_EQ(h.blockCount, 1u);
    EXPECT_EQ(h.fill, 6u);
    h.update(data.data(), 58);
    EXPECT_EQ(h.blockCount, 2u);
    EXPECT_EQ(h.fill, 0u);
    h.reset();
    EXPECT_EQ(h.blockCount, 0u);
    EXPECT_EQ(h.fill, 0u);
    // The empty digest of the standard.
    EXPECT_EQ(toHex(h.result(), 32), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

// Destruction wipes the chaining words and the block buffer.
TEST(Hash, DestructorWipesState)
{
    alignas(64) static unsigned char storage[512];
    for (int kind = 0; kind < 3; kind++) {
        // Zeroed first, so that a non-zero byte found later was left by the object.
        std::memset(storage, 0, sizeof storage);
        BlockHash* h = kind == 0 ? static_cast<BlockHash*>(new (storage) MD5)
                     : kind == 1 ? static_cast<BlockHash*>(new (storage) SHA1)
                                 : static_cast<BlockHash*>(new (storage) SHA256);
        size_t size = kind == 0 ? sizeof(MD5) : kind == 1 ? sizeof(SHA1) : sizeof(SHA256);
        Bytes data(100, 0x77);
        h->reset();
        // 100 bytes process one block and leave 36 in the buffer, so both the chaining words and
        // the buffer hold data to wipe. Those 36 bytes alone would exceed the limit of 24.
        h->update(data.data(), 100);
        // The object lives in static storage, so its destructor is called directly; delete would
        // try to free that memory.
        h->~BlockHash();
        size_t nonZero = 0;
        for (size_t i = 0; i < size; i++)
            nonZero += storage[i] != 0;
        // The virtual-table pointer, the block size and the buffer pointer stay.
        EXPECT_LE(nonZero, 24u) << kind;
    }
}
