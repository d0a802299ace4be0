/*
 * Computes MD5, SHA-1 and SHA-256 over data that arrives in pieces of any size. BlockHash collects
 * the input into 64-byte blocks and hands each full one to the derived class's compress, which
 * mixes it into state. The result call runs through digest to finalize, where the padding and bit
 * length are compressed as the last input and the state words are written out as bytes. That uses
 * up the running state, so the order is reset, any number of updates, then one result, and another
 * reset before new data.
 */
#include "crypto/Hash.h"

#include <cstring>

#include "crypto/ByteOrder.h"
#include "crypto/Wipe.h"

namespace {

// Both rotations need n in 1..31, because a shift by 32 is undefined for a 32-bit value. The
// callers here pass constants within that range.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

using ByteOrder::loadLE32;
using ByteOrder::loadBE32;

// One result area per class, shared by its objects: a later result from another object of the same
// class overwrites the earlier digest, so callers must copy what they want to keep. These statics
// also have no locking.
uint8_t md5Result[16];
uint8_t sha1Result[32];
uint8_t sha256Result[32];

} // namespace

// ---- Hash / BlockHash ----

uint8_t* Hash::result()
{
    // Finishing pads and compresses again on every call, so a second call without a reset returns
    // a different digest.
    digest(resultBuffer(), size());
    return resultBuffer();
}

void BlockHash::reset()
{
    blockCount = 0;
    // With fill at 0 the old bytes in buffer are never read, so they need no clearing here.
    fill = 0;
    loadInitialState();
}

void BlockHash::update(const void* data, uint32_t length)
{
    // Returns before data is looked at, so a null pointer with length 0 is harmless.
    if (length == 0)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint32_t size = uint32_t(blockSize);
    if (fill) {
        // Tops up a partly filled block first. With fill 60 and length 10, take is 4: the block is
        // completed and compressed, and the other 6 bytes go on to the code below.
        uint32_t take = size - fill < length ? size - fill : length;
        std::memcpy(buffer + fill, p, take);
        fill += take;
        p += take;
        length -= take;
        if (fill < size)
            return;
        compress(buffer);
        fill = 0;
        blockCount++;
    }
    // Whole blocks are compressed straight from the caller's memory without passing through
    // buffer.
    while (length >= size) {
        compress(p);
        blockCount++;
        p += size;
        length -= size;
    }
    // At this point fill is 0, so the tail goes to the start of buffer. The tail is shorter than a
    // block, which keeps fill below the block size between calls; padAndCompress relies on that.
    if (length) {
        std::memcpy(buffer, p, length);
        fill = length;
    }
}

BlockHash::~BlockHash()
{
    // The derived destructors have already run and wiped state and block; only the counters remain
    // to be cleared.
    blockCount = 0;
    fill = 0;
}

void BlockHash::digest(uint8_t* out, int32_t length)
{
    finalize(out, length);
}

void BlockHash::padAndCompress(bool bigEndianLength)
{
    // The message length must be taken before padding changes fill. Each block counts 512 bits and
    // each buffered byte 8, so a 3-byte message gives 24.
    uint64_t bits = blockCount * 512 + uint64_t(fill) * 8;
    // There is always room for this marker byte, since fill is at most 63 here.
    buffer[fill++] = 0x80;
    // The last 8 bytes of a block are reserved for the length. A fill of 55 becomes 56 with the
    // marker and still fits; 56 becomes 57, so this block is zero-filled and compressed, and the
    // length goes into an extra one.
    if (fill > 56) {
        std::memset(buffer + fill, 0, 64 - fill);
        compress(buffer);
        fill = 0;
    }
    std::memset(buffer + fill, 0, 56 - fill);
    for (int i = 0; i < 8; i++) {
        // For a length of 24 bits, the byte 0x18 lands in buffer[63] when big-endian and in
        // buffer[56] when little-endian.
        int shift = bigEndianLength ? 56 - 8 * i : 8 * i;
        buffer[56 + i] = uint8_t(bits >> shift);
    }
    compress(buffer);
    fill = 0;
}

void BlockHash::writeDigest(const uint32_t* words, int32_t wordCount, bool bigEndian,
                            uint8_t* out, int32_t length)
{
    const int32_t full = wordCount * 4;
    // A null out selects the class's shared result area, and a length outside 1..full means the
    // whole digest. A shorter valid length yields the leading bytes of the digest.
    if (!out)
        out = resultBuffer();
    if (length < 1 || length > full)
        length = full;
    for (int32_t i = 0; i < length; i++) {
        uint32_t w = words[i / 4];
        // The word 0x67452301 is written as 67 45 23 01 when big-endian and as 01 23 45 67
        // otherwise.
        int shift = bigEndian ? 24 - 8 * (i % 4) : 8 * (i % 4);
        out[i] = uint8_t(w >> shift);
    }
}

// ---- MD5 (RFC 1321) ----

MD5::MD5() : BlockHash(block) {}

MD5::~MD5()
{
    // The state and any buffered input are wiped here, while these members still exist, before the
    // base destructor runs.
    wipeMemory(state, sizeof state);
    wipeMemory(block, sizeof block);
}

uint8_t* MD5::resultBuffer() { return md5Result; }

void MD5::loadInitialState()
{
    state[0] = 0x67452301;
    state[1] = 0xEFCDAB89;
    state[2] = 0x98BADCFE;
    state[3] = 0x10325476;
}

void MD5::finalize(uint8_t* out, int32_t length)
{
    // MD5 stores both the length and the digest words little-endian, matching loadLE32 in
    // compress; the two SHA classes pass true instead.
    padAndCompress(false);
    writeDigest(state, 4, false, out, length);
}

void MD5::compress(const uint8_t* data)
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = loadLE32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

// One step changes only its first argument. The calls below rotate the four names instead of
// moving values, so after every four steps each variable is back in its original role.
#define MD5_STEP(f, a, b, c, d, k, s, t) \
    a += f(b, c, d) + x[k] + t;          \
    a = rotl(a, s) + b;
// Bitwise choice without a NOT: where x has a 1 the result takes y, elsewhere z. MD5_G is the same
// choice with z as the selector between x and y.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

    // The four groups of 16 steps each use every message word once, in a different order modulo
    // 16: the first counts up from 0, the second starts at 1 and adds 5, the third starts at 5 and
    // adds 3, the fourth starts at 0 and adds 7.
    MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478)
    MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756)
    MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070db)
    MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceee)
    MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0faf)
    MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62a)
    MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613)
    MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501)
    MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8)
    MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7af)
    MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1)
    MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7be)
    MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122)
    MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193)
    MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438e)
    MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821)

    MD5_STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562)
    MD5_STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340)
    MD5_STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51)
    MD5_STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aa)
    MD5_STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105d)
    MD5_STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453)
    MD5_STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681)
    MD5_STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8)
    MD5_STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6)
    MD5_STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6)
    MD5_STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87)
    MD5_STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14ed)
    MD5_STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905)
    MD5_STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8)
    MD5_STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9)
    MD5_STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8a)

    MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942)
    MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681)
    MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122)
    MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380c)
    MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44)
    MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9)
    MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60)
    MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70)
    MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6)
    MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fa)
    MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085)
    MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05)
    MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039)
    MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5)
    MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8)
    MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665)

    MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244)
    MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97)
    MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7)
    MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039)
    MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3)
    MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92)
    MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47d)
    MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1)
    MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4f)
    MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0)
    MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314)
    MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1)
    MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82)
    MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235)
    MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bb)
    MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391)

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

    state[0] += a;
    // The mixed values are added to the previous state, not stored over it, so each block's
    // outcome depends on all blocks before it.
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// ---- SHA-1 (FIPS 180-2) ----

SHA1::SHA1() : BlockHash(block) {}

SHA1::~SHA1()
{
    wipeMemory(state, sizeof state);
    wipeMemory(block, sizeof block);
}

uint8_t* SHA1::resultBuffer() { return sha1Result; }

void SHA1::loadInitialState()
{
    state[0] = 0x67452301;
    state[1] = 0xEFCDAB89;
    state[2] = 0x98BADCFE;
    state[3] = 0x10325476;
    state[4] = 0xC3D2E1F0;
}

void SHA1::finalize(uint8_t* out, int32_t length)
{
    padAndCompress(true);
    writeDigest(state, 5, true, out, length);
}

void SHA1::compress(const uint8_t* data)
{
    // Sixteen words serve all 80 rounds as a ring, because the schedule never looks back further
    // than 16.
    uint32_t w[16];
    for (int i = 0; i < 16; i++)
        w[i] = loadBE32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    auto schedule = [&w](int i) {
        // The offsets 13, 8, 2 and 0 modulo 16 mean 3, 8, 14 and 16 words back. For i = 16 this
        // reads w[13], w[8], w[2] and w[0], then overwrites w[0]. It must therefore run exactly
        // once per round, in ascending order.
        uint32_t v = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
        w[i & 15] = v;
        return v;
    };
    auto round = [&](uint32_t f, uint32_t k, uint32_t wi) {
        // The new value needs the old a and e, so it is computed before the variables shift down.
        // The argument f was already evaluated from the old b, c and d at the call.
        uint32_t t = rotl(a, 5) + f + e + k + wi;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    };
    for (int i = 0; i < 16; i++)
        round(d ^ (b & (c ^ d)), 0x5A827999, w[i]);
    // Same function and constant as the first 16 rounds, but the words now come from the schedule.
    for (int i = 16; i < 20; i++)
        round(d ^ (b & (c ^ d)), 0x5A827999, schedule(i));
    for (int i = 20; i < 40; i++)
        round(b ^ c ^ d, 0x6ED9EBA1, schedule(i));
    // Bitwise majority: a result bit is 1 when at least two of b, c and d have it set.
    for (int i = 40; i < 60; i++)
        round((b & c) | (d & (b | c)), 0x8F1BBCDC, schedule(i));
    for (int i = 60; i < 80; i++)
        round(b ^ c ^ d, 0xCA62C1D6, schedule(i));
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

// ---- SHA-256 (FIPS 180-2) ----

namespace {

const uint32_t Sha256Constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

} // namespace

SHA256::SHA256() : BlockHash(block) {}

SHA256::~SHA256()
{
    wipeMemory(state, sizeof state);
    wipeMemory(block, sizeof block);
}

uint8_t* SHA256::resultBuffer() { return sha256Result; }

void SHA256::loadInitialState()
{
    state[0] = 0x6a09e667;
    state[1] = 0xbb67ae85;
    state[2] = 0x3c6ef372;
    state[3] = 0xa54ff53a;
    state[4] = 0x510e527f;
    state[5] = 0x9b05688c;
    state[6] = 0x1f83d9ab;
    state[7] = 0x5be0cd19;
}

void SHA256::finalize(uint8_t* out, int32_t length)
{
    padAndCompress(true);
    writeDigest(state, 8, true, out, length);
}

void SHA256::compress(const uint8_t* data)
{
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = loadBE32(data + 4 * i);
    // Expands the 16 message words to one per round. For i = 16 the inputs are w[0], w[1], w[9]
    // and w[14]. The last term of s0 and s1 is a plain shift, not a rotation.
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Eight rounds per pass with the variables renamed instead of moved.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                                     \
    {                                                                                               \
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g)))            \
                    + Sha256Constants[i] + w[i];                                                    \
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));         \
        d += t1;                                                                                    \
        h = t1 + t2;                                                                                \
    }
    // Each round writes only the variables passed as d and h; the new h plays the part of a in the
    // next call, so the arguments move one place. After eight calls the names line up again, which
    // is why the loop advances by 8.
    for (int i = 0; i < 64; i += 8) {
        SHA256_ROUND(a, b, c, d, e, f, g, h, i)
        SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1)
        SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2)
        SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3)
        SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4)
        SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5)
        SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6)
        SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7)
    }
#undef SHA256_ROUND
    // As in the other hashes, the block's outcome is added to the state it started from.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}
