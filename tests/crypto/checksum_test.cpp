#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "crypto/Checksum.h"
#include "vectors.h"

namespace {

int32_t kindOf(const std::string& name)
{
    static const char* const kinds[] = {"", "crc16", "crc32", "adler32", "sum32", "md5", "sha1", "sha256"};
    for (int32_t k = 1; k < 8; k++)
        if (name == kinds[k])
            return k;
    return 0;
}

std::string checksumOf(int32_t kind, const Bytes& msg)
{
    std::unique_ptr<Checksum> c(createChecksum(kind));
    c->reset();
    c->update(msg.data(), uint32_t(msg.size()));
    return toHex(c->result(), size_t(c->size()));
}

} // namespace

TEST(Checksum, KnownAnswers)
{
    auto vectors = loadVectors("checksums.txt");
    ASSERT_GT(vectors.size(), 30u);
    for (const Vector& v : vectors) {
        int32_t kind = kindOf(v.kind);
        ASSERT_NE(kind, 0) << v.where();
        EXPECT_EQ(checksumOf(kind, v.bytes("msg")), v.text("out")) << v.where();
    }
}

TEST(Checksum, FactoryAndSizes)
{
    EXPECT_EQ(createChecksum(0), nullptr);
    EXPECT_EQ(createChecksum(8), nullptr);
    EXPECT_EQ(createChecksum(-1), nullptr);
    const int32_t sizes[] = {0, 2, 4, 4, 4, 16, 20, 32};
    for (int32_t k = 1; k < 8; k++) {
        std::unique_ptr<Checksum> c(createChecksum(k));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->size(), sizes[k]);
        EXPECT_STREQ(checksumName(k), ChecksumNames[k]);
    }
    EXPECT_STREQ(checksumName(2), "CRC32");
    EXPECT_STREQ(checksumName(99), "none");
}

// Any split of the data over update calls, at any alignment, gives the
// result of one call: covers the word loops, the alignment steps above 4096
// bytes and the pending bytes of Sum32.
TEST(Checksum, SplitsAndAlignmentsAgree)
{
    std::mt19937 rng(1234);
    std::vector<uint8_t> storage(20000 + 8);
    for (auto& b : storage)
        b = uint8_t(rng());
    for (int32_t kind = 1; kind < 8; kind++) {
        for (size_t offset = 0; offset < 8; offset++) {
            Bytes whole(storage.begin() + long(offset), storage.begin() + long(offset) + 9000);
            std::string expected = checksumOf(kind, whole);
            std::unique_ptr<Checksum> c(createChecksum(kind));
            c->reset();
            size_t pos = 0;
            size_t step = 1;
            while (pos < whole.size()) {
                size_t n = std::min(step, whole.size() - pos);
                c->update(storage.data() + offset + pos, uint32_t(n));
                pos += n;
                step = step * 3 + 1;
                if (step > 5000)
                    step = 1;
            }
            EXPECT_EQ(toHex(c->result(), size_t(c->size())), expected) << "kind " << kind << " offset " << offset;
            // Misaligned single call over the same bytes.
            c->reset();
            c->update(storage.data() + offset, 9000);
            EXPECT_EQ(toHex(c->result(), size_t(c->size())), expected);
        }
    }
}

TEST(Checksum, Sum32ByteByByteAndReuse)
{
    const char* text = "123456789";
    std::unique_ptr<Checksum> c(createChecksum(ChecksumSum32));
    for (int round = 0; round < 2; round++) {
        c->reset();
        for (int i = 0; i < 9; i++)
            c->update(text + i, 1);
        EXPECT_EQ(toHex(c->result(), 4), "0D080333");
    }
    // Zero-length updates change nothing.
    c->reset();
    c->update(text, 0);
    c->update("abc", 3);
    c->update(nullptr, 0);
    EXPECT_EQ(toHex(c->result(), 4), "00636260");
}

TEST(Checksum, ResultAreaIsSharedPerClass)
{
    std::unique_ptr<Checksum> a(createChecksum(ChecksumCRC32));
    std::unique_ptr<Checksum> b(createChecksum(ChecksumCRC32));
    std::unique_ptr<Checksum> c(createChecksum(ChecksumAdler32));
    EXPECT_EQ(a->resultBuffer(), b->resultBuffer());
    EXPECT_NE(a->resultBuffer(), c->resultBuffer());
}

namespace {

// Bit at a time: the definition the table and folding methods must meet.
uint32_t crcBitwise(uint32_t polynomial, uint32_t crc, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc & 1) ? (crc >> 1) ^ polynomial : crc >> 1;
    }
    return crc;
}

} // namespace

// Both CRC methods give the bit-at-a-time register at every length around
// the folding widths (16-byte lanes, 64-byte rounds, the 64-byte minimum),
// at every alignment of a lane, from a start register with high bits set.
TEST(Checksum, CrcFoldingAndSlicingMeetTheBitwiseDefinition)
{
    std::mt19937 rng(99);
    std::vector<uint8_t> storage(5000 + 16);
    for (auto& b : storage)
        b = uint8_t(rng());
    struct Kind {
        int32_t kind;
        uint32_t polynomial, start;
    } kinds[] = {{ChecksumCRC16, 0xA001u, 0xB5E3u}, {ChecksumCRC32, 0xEDB88320u, 0xC3D2E1F0u}};
    std::vector<uint32_t> lengths;
    for (uint32_t n = 0; n <= 300; n++)
        lengths.push_back(n);
    for (uint32_t n : {511u, 512u, 513u, 1023u, 1024u, 1039u, 4096u, 4999u, 5000u})
        lengths.push_back(n);
    for (const Kind& k : kinds) {
        for (size_t offset = 0; offset < 16; offset++) {
            const uint8_t* p = storage.data() + offset;
            for (uint32_t n : lengths) {
                const uint32_t expected = crcBitwise(k.polynomial, k.start, p, n);
                ASSERT_EQ(crcRegisterBySlicing(k.kind, k.start, p, n), expected) << k.kind << " " << offset << " " << n;
                ASSERT_EQ(crcRegisterByFolding(k.kind, k.start, p, n), expected) << k.kind << " " << offset << " " << n;
            }
        }
    }
    // Where the processor has it, the classes fold: their results over a
    // long input equal the definition's.
    std::unique_ptr<Checksum> c(createChecksum(ChecksumCRC32));
    c->reset();
    c->update(storage.data() + 3, 5000);
    const uint32_t v = crcBitwise(0xEDB88320u, 0xFFFFFFFFu, storage.data() + 3, 5000) ^ 0xFFFFFFFFu;
    const uint8_t* r = c->result();
    EXPECT_EQ(uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3], v);
}
