/*
 * Checks block ciphers against recorded vectors, against CBC built by hand from single blocks, and
 * against each other. Ciphers are made either from a vector's kind name, which includes single
 * DES, or by number 1 to 6 through createCipher. They work in place on 16-byte units, and a cipher
 * with 8-byte blocks handles two blocks in each. A key has to be set first; that also clears the
 * chain, so an initialisation vector is written into the chain after keying. The remaining tests
 * cover key lengths, the factory's limits and the wiping of key material on destruction.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>

#include "crypto/Cipher.h"
#include "crypto/Ciphers.h"
#include "vectors.h"

namespace {

// An unknown name gives a null pointer, which checkVectorFile reports with the place of the
// vector.
std::unique_ptr<Cipher> cipherForKind(const std::string& kind)
{
    if (kind == "aes") return std::make_unique<Rijndael>();
    if (kind == "blowfish") return std::make_unique<Blowfish>();
    if (kind == "cast128") return std::make_unique<Cast128>();
    if (kind == "des") return std::make_unique<DES>();
    if (kind == "des-ede3") return std::make_unique<DES_EDE3>();
    if (kind == "serpent") return std::make_unique<Serpent>();
    if (kind == "twofish") return std::make_unique<Twofish>();
    return nullptr;
}

size_t blockSizeOf(const std::string& kind)
{
    return kind == "aes" || kind == "serpent" || kind == "twofish" ? 16 : 8;
}

// Encrypts (or decrypts) each cipher block of data independently. An 8-byte
// block goes into both halves of a unit; both halves must agree.
Bytes transformBlocks(Cipher& cipher, const Bytes& data, size_t blockSize, bool encrypt)
{
    Bytes out;
    // Whole blocks only: bytes left over at the end are dropped, and the result is shorter by as
    // many.
    for (size_t pos = 0; pos + blockSize <= data.size(); pos += blockSize) {
        uint8_t unit[16];
        std::memcpy(unit, data.data() + pos, blockSize);
        if (blockSize == 8)
            std::memcpy(unit + 8, unit, 8);
        if (encrypt)
            cipher.encryptBlock(unit);
        else
            cipher.decryptBlock(unit);
        if (blockSize == 8) {
            // A mismatch is recorded as a failure, but the loop goes on with the first half.
            EXPECT_EQ(std::memcmp(unit, unit + 8, 8), 0);
        }
        out.insert(out.end(), unit, unit + blockSize);
    }
    return out;
}

Bytes chainedUnits(Cipher& cipher, const Bytes& iv, Bytes data, bool encrypt)
{
    // Always copies 16 bytes, so iv must hold that many even for ciphers with 8-byte blocks. data
    // is a copy that is changed in place, so the caller's bytes stay as they were.
    std::memcpy(cipher.chain, iv.data(), 16);
    for (size_t pos = 0; pos + 16 <= data.size(); pos += 16) {
        if (encrypt)
            cipher.encryptChained(data.data() + pos);
        else
            cipher.decryptChained(data.data() + pos);
    }
    return data;
}

void checkVectorFile(const std::string& fileName, size_t minimumCount)
{
    size_t checked = 0;
    for (const Vector& v : loadVectors(fileName)) {
        // These lines have other fields and a test of their own. They are skipped before the
        // counter, so they do not help to reach the minimum.
        if (v.kind == "cast128-maint")
            continue;
        std::unique_ptr<Cipher> cipher = cipherForKind(v.kind);
        // A fatal assertion leaves only this function, which must return void for it. The rest of
        // the file is then not checked.
        ASSERT_NE(cipher, nullptr) << v.where();
        Bytes key = v.bytes("key");
        Bytes pt = v.bytes("pt");
        Bytes ct = v.bytes("ct");
        ASSERT_EQ(cipher->setKey(key.data(), uint32_t(key.size())), 0) << v.where();
        // The fields choose the method: with iv the data is chained, with iter the blocks are
        // encrypted repeatedly, and otherwise each block is encrypted once.
        if (v.has("iv")) {
            Bytes iv = v.bytes("iv");
            EXPECT_EQ(toHex(chainedUnits(*cipher, iv, pt, true)), toHex(ct)) << v.where();
            // chainedUnits writes the iv again, because encrypting has moved the chain on.
            EXPECT_EQ(toHex(chainedUnits(*cipher, iv, ct, false)), toHex(pt)) << v.where();
        } else if (v.has("iter")) {
            const size_t bs = blockSizeOf(v.kind);
            Bytes x = pt;
            // Each round encrypts the result of the one before. The same number of decryptions
            // then starts from that result and has to arrive back at the plaintext.
            long n = std::stol(v.text("iter"));
            for (long i = 0; i < n; i++)
                x = transformBlocks(*cipher, x, bs, true);
            EXPECT_EQ(toHex(x), toHex(ct)) << v.where();
            for (long i = 0; i < n; i++)
                x = transformBlocks(*cipher, x, bs, false);
            EXPECT_EQ(toHex(x), toHex(pt)) << v.where();
        } else {
            const size_t bs = blockSizeOf(v.kind);
            EXPECT_EQ(toHex(transformBlocks(*cipher, pt, bs, true)), toHex(ct)) << v.where();
            EXPECT_EQ(toHex(transformBlocks(*cipher, ct, bs, false)), toHex(pt)) << v.where();
        }
        checked++;
    }
    // Without a minimum, an empty or shortened vector file would pass, since the loop would have
    // little or nothing to compare.
    EXPECT_GE(checked, minimumCount);
}

} // namespace

TEST(CipherVectors, Rijndael) { checkVectorFile("aes.txt", 13); }
TEST(CipherVectors, Blowfish) { checkVectorFile("blowfish.txt", 64); }
TEST(CipherVectors, Cast128) { checkVectorFile("cast128.txt", 9); }
TEST(CipherVectors, DES) { checkVectorFile("des.txt", 38); }
TEST(CipherVectors, Serpent) { checkVectorFile("serpent.txt", 29); }
TEST(CipherVectors, Twofish) { checkVectorFile("twofish.txt", 20); }

// RFC 2144 B.2: a million rounds of keying with the other value.
TEST(CipherVectors, Cast128Maintenance)
{
    auto lines = loadVectors("cast128.txt", "cast128-maint");
    ASSERT_EQ(lines.size(), 1u);
    const Vector& v = lines[0];
    Bytes a = v.bytes("a");
    Bytes b = v.bytes("b");
    long n = std::stol(v.text("iter"));
    Cast128 cipher;
    for (long i = 0; i < n; i++) {
        ASSERT_EQ(cipher.setKey(b.data(), 16), 0);
        // a is encrypted with b as the key, and then b with the new a, so the order of the four
        // calls matters. One call covers both 8-byte halves of the 16-byte value.
        cipher.encryptBlock(a.data());
        ASSERT_EQ(cipher.setKey(a.data(), 16), 0);
        cipher.encryptBlock(b.data());
    }
    EXPECT_EQ(toHex(a), v.text("a_out"));
    EXPECT_EQ(toHex(b), v.text("b_out"));
}

TEST(Cipher, FactoryNamesAndKeyLengths)
{
    // Indexed by cipher number; 0 and 7 are no ciphers and have key length 0. For the same numbers
    // createCipher throws, while cipherName still returns a text.
    const uint32_t lengths[8] = {0, 32, 32, 16, 24, 32, 32, 0};
    for (int32_t n = 0; n < 8; n++)
        EXPECT_EQ(cipherKeyLength(n), lengths[n]) << n;
    EXPECT_EQ(cipherKeyLength(-1), 0u);
    EXPECT_THROW(createCipher(0), std::invalid_argument);
    EXPECT_THROW(createCipher(7), std::invalid_argument);
    for (int32_t n = 1; n <= 6; n++) {
        std::unique_ptr<Cipher> c(createCipher(n));
        ASSERT_NE(c, nullptr);
        std::vector<uint8_t> key(cipherKeyLength(n), uint8_t(n));
        EXPECT_EQ(c->setKey(key.data(), uint32_t(key.size())), 0);
    }
    EXPECT_STREQ(cipherName(1), "AES/Rijndael");
    EXPECT_STREQ(cipherName(4), "triple-DES");
    EXPECT_STREQ(cipherName(7), "Unknown");
    EXPECT_STREQ(cipherName(0), "none");
}

TEST(Cipher, SetKeyRejectsBadLengths)
{
    struct Case {
        const char* kind;
        uint32_t length;
        int32_t expected;
    };
    // The cases lie on both sides of each limit, for example 56 bytes accepted and 57 refused for
    // Blowfish. Triple DES reports a wrong length as 1, the others as -1, so callers should
    // compare with 0 and not test for a negative value.
    const Case cases[] = {
        {"aes", 0, -1}, {"aes", 33, -1}, {"aes", 32, 0}, {"aes", 1, 0},
        {"blowfish", 0, -1}, {"blowfish", 57, -1}, {"blowfish", 56, 0}, {"blowfish", 1, 0},
        {"cast128", 0, -1}, {"cast128", 17, -1}, {"cast128", 16, 0}, {"cast128", 1, 0},
        {"des", 7, -1}, {"des", 9, -1}, {"des", 8, 0},
        {"des-ede3", 16, 1}, {"des-ede3", 25, 1}, {"des-ede3", 0, 1}, {"des-ede3", 24, 0},
        {"serpent", 0, -1}, {"serpent", 33, -1}, {"serpent", 32, 0}, {"serpent", 1, 0},
        {"twofish", 0, -1}, {"twofish", 33, -1}, {"twofish", 32, 0}, {"twofish", 1, 0},
    };
    // Longer than the longest length tried, 57, so a setKey that read all of it would still stay
    // inside the array.
    uint8_t key[64];
    for (int i = 0; i < 64; i++)
        key[i] = uint8_t(i * 7 + 1);
    for (const Case& c : cases) {
        std::unique_ptr<Cipher> cipher = cipherForKind(c.kind);
        // Filled with a non-zero pattern, so zeros found afterwards must have been written by
        // setKey. The chain is checked only when the key was accepted.
        std::memset(cipher->chain, 0xAB, 16);
        int32_t r = cipher->setKey(key, c.length);
        EXPECT_EQ(r, c.expected) << c.kind << " " << c.length;
        if (r == 0) {
            const uint8_t zero[16] = {};
            EXPECT_EQ(std::memcmp(cipher->chain, zero, 16), 0) << c.kind << ": chain not cleared";
        }
    }
    Rijndael aes;
    EXPECT_EQ(aes.setKey(nullptr, 16), -1);
    DES des;
    EXPECT_EQ(des.setKey(nullptr, 8), -1);
}

// encryptChained over units is CBC built from encryptBlock, the chain
// running on across calls; decryptChained undoes it.
TEST(Cipher, ChainedIsCbcForAllSix)
{
    // The fixed seed gives the same keys and data in each run, so a failure can be repeated.
    std::mt19937 rng(77);
    for (int32_t n = 1; n <= 6; n++) {
        std::unique_ptr<Cipher> c(createCipher(n));
        // A second object computes the expected bytes, so nothing it does can touch the chain of
        // the one under test.
        std::unique_ptr<Cipher> reference(createCipher(n));
        std::vector<uint8_t> key(cipherKeyLength(n));
        for (auto& b : key)
            b = uint8_t(rng());
        ASSERT_EQ(c->setKey(key.data(), uint32_t(key.size())), 0);
        ASSERT_EQ(reference->setKey(key.data(), uint32_t(key.size())), 0);
        Bytes iv(16), data(16 * 9);
        for (auto& b : iv)
            b = uint8_t(rng());
        for (auto& b : data)
            b = uint8_t(rng());

        // Numbers 1, 5 and 6 have 16-byte blocks. The 144 bytes of data are therefore 9 blocks for
        // them and 18 for the others.
        const size_t bs = n == 1 || n == 5 || n == 6 ? 16 : 8;
        Bytes expected = data;
        // For 8-byte blocks only the first half of the iv enters the expected result.
        Bytes prev(iv.begin(), iv.begin() + long(bs));
        for (size_t pos = 0; pos < expected.size(); pos += bs) {
            uint8_t unit[16];
            for (size_t i = 0; i < bs; i++)
                unit[i] = expected[pos + i] ^ prev[i];
            if (bs == 8)
                std::memcpy(unit + 8, unit, 8);
            reference->encryptBlock(unit);
            std::memcpy(expected.data() + pos, unit, bs);
            // The ciphertext just made is mixed into the next block, which is the chaining step of
            // CBC.
            prev.assign(unit, unit + bs);
        }
        Bytes got = chainedUnits(*c, iv, data, true);
        EXPECT_EQ(toHex(got), toHex(expected)) << "cipher " << n;
        // After the last unit the chain must start with the last ciphertext block, or a later call
        // could not carry on from there.
        EXPECT_EQ(std::memcmp(c->chain, got.data() + got.size() - bs, bs), 0) << "cipher " << n;
        EXPECT_EQ(toHex(chainedUnits(*c, iv, got, false)), toHex(data)) << "cipher " << n;
    }
}

TEST(Cipher, EightByteCiphersTreatHalvesIndependently)
{
    for (int32_t n : {2, 3, 4}) {
        std::unique_ptr<Cipher> c(createCipher(n));
        std::vector<uint8_t> key(cipherKeyLength(n), 0x5C);
        ASSERT_EQ(c->setKey(key.data(), uint32_t(key.size())), 0);
        uint8_t unit[16] = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};
        c->encryptBlock(unit);
        EXPECT_EQ(std::memcmp(unit, unit + 8, 8), 0) << n;
        // Two halves of zeros would also be equal, so at least one of the first three bytes has to
        // differ from zero.
        EXPECT_NE(unit[0] | unit[1] | unit[2], 0) << n;
    }
}

TEST(Cipher, TripleDesWithEqualKeysIsSingleDes)
{
    const uint8_t k[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    uint8_t k3[24];
    // Triple DES encrypts, decrypts and encrypts again. With three equal keys the first two steps
    // cancel out and one DES encryption remains.
    for (int i = 0; i < 3; i++)
        std::memcpy(k3 + 8 * i, k, 8);
    DES single;
    DES_EDE3 triple;
    ASSERT_EQ(single.setKey(k, 8), 0);
    ASSERT_EQ(triple.setKey(k3, 24), 0);
    std::mt19937 rng(5);
    for (int round = 0; round < 20; round++) {
        uint8_t a[16], b[16];
        // Here the two halves of a unit differ, so mixing them up would show, unlike in tests that
        // repeat one block.
        for (auto& x : a)
            x = uint8_t(rng());
        std::memcpy(b, a, 16);
        single.encryptBlock(a);
        triple.encryptBlock(b);
        EXPECT_EQ(std::memcmp(a, b, 16), 0);
    }
}

// Destruction wipes the key schedule: of the object's storage only the
// virtual-table pointers and small counters may stay non-zero.
TEST(Cipher, DestructorWipesTheKeySchedule)
{
    // The objects are built in this buffer so that their bytes can still be looked at after
    // destruction; memory released by delete could not be read. The alignment leaves room for
    // members that need up to 64 bytes.
    alignas(64) static unsigned char storage[16384];
    for (int32_t n = 1; n <= 6; n++) {
        // Cleared for each cipher, so that bytes left by the one before are not counted.
        std::memset(storage, 0, sizeof storage);
        Cipher* c = nullptr;
        size_t size = 0;
        switch (n) {
        case 1: c = new (storage) Rijndael; size = sizeof(Rijndael); break;
        case 2: c = new (storage) Blowfish; size = sizeof(Blowfish); break;
        case 3: c = new (storage) Cast128; size = sizeof(Cast128); break;
        case 4: c = new (storage) DES_EDE3; size = sizeof(DES_EDE3); break;
        case 5: c = new (storage) Serpent; size = sizeof(Serpent); break;
        default: c = new (storage) Twofish; size = sizeof(Twofish); break;
        }
        ASSERT_LE(size, sizeof storage);
        std::vector<uint8_t> key(cipherKeyLength(n), 0xA5);
        ASSERT_EQ(c->setKey(key.data(), uint32_t(key.size())), 0);
        uint8_t unit[16] = {1, 2, 3};
        c->encryptChained(unit);
        size_t before = 0;
        for (size_t i = 0; i < size; i++)
            before += storage[i] != 0;
        // Called directly because the storage does not come from the heap. The call through the
        // base pointer relies on the destructor being virtual.
        c->~Cipher();
        size_t after = 0;
        for (size_t i = 0; i < size; i++)
            after += storage[i] != 0;
        // Shows that there was key material to wipe; otherwise the limit below could be met by an
        // object that had stored almost nothing.
        EXPECT_GT(before, 64u) << n;
        EXPECT_LE(after, 40u) << "cipher " << n << ": " << after << " of " << size << " bytes left";
    }
}
