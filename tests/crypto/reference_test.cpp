// Agreement with libcrypto, an independent implementation of the same
// published algorithms.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>

#include "crypto/Cipher.h"
#include "crypto/Hash.h"
#include "stream/CipherIO.h"
#include "test_pipe.h"
#include "vectors.h"

namespace {

// Any kind other than the first two gives SHA-256, and the reference digest below falls back the
// same way. Both get their names from Kinds.
std::unique_ptr<BlockHash> hashFor(const std::string& kind)
{
    if (kind == "md5") return std::make_unique<MD5>();
    if (kind == "sha1") return std::make_unique<SHA1>();
    return std::make_unique<SHA256>();
}

// The same digest from libcrypto, as an independent reference.
Bytes referenceDigest(const std::string& kind, const uint8_t* data, size_t n)
{
    const EVP_MD* md = kind == "md5" ? EVP_md5() : kind == "sha1" ? EVP_sha1() : EVP_sha256();
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data, n, out, &length, md, nullptr);
    return Bytes(out, out + length);
}

const char* const Kinds[] = {"md5", "sha1", "sha256"};

} // namespace

// Every length 0..300, each split into two update calls at every offset,
// against libcrypto; the object is reused across messages through reset().
TEST(Hash, AgreesWithReferenceAtEverySplit)
{
    std::mt19937 rng(2024);
    Bytes data(300);
    for (auto& b : data)
        b = uint8_t(rng());
    for (const char* kind : Kinds) {
        std::unique_ptr<BlockHash> h = hashFor(kind);
        for (size_t n = 0; n <= 300; n++) {
            // Computed once per length, since the split must not affect the digest.
            std::string expected = toHex(referenceDigest(kind, data.data(), n));
            // Splits 0 and n are included, so an empty update comes first or last. That makes
            // 45451 messages per hash for the 301 lengths.
            for (size_t split = 0; split <= n; split++) {
                h->reset();
                h->update(data.data(), uint32_t(split));
                h->update(data.data() + split, uint32_t(n - split));
                // 32 bytes hold the longest of the three digests, SHA-256.
                uint8_t out[32];
                h->digest(out, h->size());
                ASSERT_EQ(toHex(out, size_t(h->size())), expected) << kind << " n=" << n << " split=" << split;
            }
        }
    }
}

TEST(Hash, PiecesGiveTheSameDigest)
{
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 31 + 7);
    for (const char* kind : Kinds) {
        std::unique_ptr<BlockHash> h = hashFor(kind);
        h->reset();
        h->update(data.data(), 1000);
        std::string whole = toHex(h->result(), size_t(h->size()));
        h->reset();
        // 1 + 63 fills the first block exactly, the empty update falls on the block boundary, and
        // 936 adds 14 more blocks and 40 bytes.
        h->update(data.data(), 1);
        h->update(data.data() + 1, 63);
        h->update(data.data() + 64, 0);
        h->update(data.data() + 64, 936);
        EXPECT_EQ(toHex(h->result(), size_t(h->size())), whole) << kind;
        // Comparing with libcrypto too catches an error that both ways of feeding the data share.
        EXPECT_EQ(whole, toHex(referenceDigest(kind, data.data(), 1000))) << kind;
    }
}

TEST(CipherIO, AesStreamMatchesIndependentCbc)
{
    uint8_t key[32], iv[16];
    for (int i = 0; i < 32; i++)
        key[i] = uint8_t(0x30 + i * 3);
    for (int i = 0; i < 16; i++)
        iv[i] = uint8_t(0xF0 - i);
    std::mt19937 rng(5);
    // 37 whole units, so finish has nothing to pad and no pad needs to be set.
    Bytes plain(16 * 37);
    for (auto& b : plain)
        b = uint8_t(rng());

    Cipher* cipher = createCipher(CipherRijndael);
    ASSERT_EQ(cipher->setKey(key, 32), 0);
    std::memcpy(cipher->chain, iv, 16);
    TestPipe* below = new TestPipe(1);
    CipherIO io(cipher, below, 1);
    Bytes copy = plain;
    // The first unit is put together from both calls: 7 bytes here and 9 from the next, whose
    // other 576 bytes are 36 whole units.
    io.write(copy.data(), 7);
    io.write(copy.data() + 7, uint32_t(copy.size() - 7));
    io.finish();

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv), 1);
    // Otherwise libcrypto would add a full block of padding to input that is already whole units,
    // and the lengths would differ.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // EVP_EncryptUpdate may need up to one block more than its input, so the buffer gets that room
    // and is cut to the real length afterwards.
    Bytes expected(plain.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_EncryptUpdate(ctx, expected.data(), &n1, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, expected.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    expected.resize(size_t(n1 + n2));
    EXPECT_EQ(toHex(below->data), toHex(expected));
}
