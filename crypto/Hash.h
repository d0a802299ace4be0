#pragma once
// MD5, SHA-1 and SHA-256 on a shared framework for 64-byte-block hashes.
// They serve as checksum kinds 5..7 and as the mixing functions of key
// derivation, the password check and the random pool.
#include <cstdint>
#include "crypto/Checksum.h"

class Hash : public Checksum {
public:
    // result(): the full digest in the result area.
    uint8_t* result() override;
    // Completes the hash and writes its first `length` bytes to out (the
    // result area when out is null; the full digest when length is outside
    // 1..size()). The object must be reset() before it is fed again.
    virtual void digest(uint8_t* out, int32_t length) = 0;
};

// Buffering for hashes on 64-byte blocks. The concrete classes hold the
// chaining words and the block buffer and wipe both when destroyed.
class BlockHash : public Hash {
public:
    // Zeroes the counters, then loads the initial chaining words.
    void reset() override;
    // Fills the buffer, compresses whole blocks straight from the data.
    void update(const void* data, uint32_t length) override;
    ~BlockHash() override;
    void digest(uint8_t* out, int32_t length) override;

    virtual void loadInitialState() = 0;
    // Padding and output; same length rules as digest().
    virtual void finalize(uint8_t* out, int32_t length) = 0;
    virtual void compress(const uint8_t* block) = 0;

    int32_t blockSize = 64;
    uint64_t blockCount = 0;   // blocks compressed since reset()
    uint32_t fill = 0;         // bytes waiting in the block buffer, 0..64
    uint8_t* buffer = nullptr;

protected:
    explicit BlockHash(uint8_t* blockBuffer) : buffer(blockBuffer) {}
    // Shared padding: appends 0x80, zeros and the 64-bit bit length
    // (little- or big-endian), compressing as needed.
    void padAndCompress(bool bigEndianLength);
    // Writes the first bytes of the chaining words, clipping length as
    // digest() describes.
    void writeDigest(const uint32_t* words, int32_t wordCount, bool bigEndian,
                     uint8_t* out, int32_t length);
};

class MD5 final : public BlockHash {
public:
    MD5();
    ~MD5() override;
    uint8_t* resultBuffer() override;
    int32_t size() override { return 16; }
    void loadInitialState() override;
    void finalize(uint8_t* out, int32_t length) override;
    void compress(const uint8_t* block) override;

    uint32_t state[4] = {};
    uint8_t block[64] = {};
};

class SHA1 final : public BlockHash {
public:
    SHA1();
    ~SHA1() override;
    uint8_t* resultBuffer() override;
    int32_t size() override { return 20; }
    void loadInitialState() override;
    void finalize(uint8_t* out, int32_t length) override;
    void compress(const uint8_t* block) override;

    uint32_t state[5] = {};
    uint8_t block[64] = {};
};

class SHA256 final : public BlockHash {
public:
    SHA256();
    ~SHA256() override;
    uint8_t* resultBuffer() override;
    int32_t size() override { return 32; }
    void loadInitialState() override;
    void finalize(uint8_t* out, int32_t length) override;
    void compress(const uint8_t* block) override;

    uint32_t state[8] = {};
    uint8_t block[64] = {};
};
