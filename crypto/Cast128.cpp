// CAST-128 (RFC 2144): 12 or 16 rounds of three round-function types.
#include <cstring>

#include "crypto/ByteOrder.h"
#include "crypto/Ciphers.h"
#include "crypto/Wipe.h"

namespace {

#include "crypto/Cast128Tables.inc"

// The round functions use S1 to S4, the key schedule S5 to S8.
const uint32_t* const S1 = CastSBox[0];
const uint32_t* const S2 = CastSBox[1];
const uint32_t* const S3 = CastSBox[2];
const uint32_t* const S4 = CastSBox[3];
const uint32_t* const S5 = CastSBox[4];
const uint32_t* const S6 = CastSBox[5];
const uint32_t* const S7 = CastSBox[6];
const uint32_t* const S8 = CastSBox[7];

// A count of 0 is legal here, since rotation keys are masked to 0..31, and is handled apart
// because x >> 32 is undefined.
inline uint32_t rotl(uint32_t x, uint32_t n) { return n ? (x << n) | (x >> (32 - n)) : x; }

using ByteOrder::loadBE32;
using ByteOrder::storeBE32;

// The key schedule's byte arrays x (key) and z (scratch), 16 bytes each,
// with 32-bit views taken big-endian.
struct KeyState {
    uint8_t x[16];
    uint8_t z[16];

    uint32_t word(const uint8_t* b, int i) const { return loadBE32(b + 4 * i); }
    static void setWord(uint8_t* b, int i, uint32_t v) { storeBE32(b + 4 * i, v); }

    // z from x, then x from z (the two halves of one schedule step).
    void zFromX()
    {
        // The order of these four lines matters: each one after the first looks up the four bytes
        // of z that the line before it has just written.
        setWord(z, 0, word(x, 0) ^ S5[x[0xD]] ^ S6[x[0xF]] ^ S7[x[0xC]] ^ S8[x[0xE]] ^ S7[x[0x8]]);
        setWord(z, 1, word(x, 2) ^ S5[z[0x0]] ^ S6[z[0x2]] ^ S7[z[0x1]] ^ S8[z[0x3]] ^ S8[x[0xA]]);
        setWord(z, 2, word(x, 3) ^ S5[z[0x7]] ^ S6[z[0x6]] ^ S7[z[0x5]] ^ S8[z[0x4]] ^ S5[x[0x9]]);
        setWord(z, 3, word(x, 1) ^ S5[z[0xA]] ^ S6[z[0x9]] ^ S7[z[0xB]] ^ S8[z[0x8]] ^ S6[x[0xB]]);
    }
    void xFromZ()
    {
        // Overwriting x in place works because whole words come only from z, while the x bytes
        // looked up are the ones already renewed here.
        setWord(x, 0, word(z, 2) ^ S5[z[0x5]] ^ S6[z[0x7]] ^ S7[z[0x4]] ^ S8[z[0x6]] ^ S7[z[0x0]]);
        setWord(x, 1, word(z, 0) ^ S5[x[0x0]] ^ S6[x[0x2]] ^ S7[x[0x1]] ^ S8[x[0x3]] ^ S8[z[0x2]]);
        setWord(x, 2, word(z, 1) ^ S5[x[0x7]] ^ S6[x[0x6]] ^ S7[x[0x5]] ^ S8[x[0x4]] ^ S5[z[0x1]]);
        setWord(x, 3, word(z, 3) ^ S5[x[0xA]] ^ S6[x[0x9]] ^ S7[x[0xB]] ^ S8[x[0x8]] ^ S6[z[0x3]]);
    }

    // Sixteen subkey words, the full round of the schedule.
    void generate(uint32_t* k)
    {
        // Each half step yields four subkeys and must run before the lines that read its array.
        // The final x stays in the state and is where the next call to generate begins.
        zFromX();
        k[0] = S5[z[0x8]] ^ S6[z[0x9]] ^ S7[z[0x7]] ^ S8[z[0x6]] ^ S5[z[0x2]];
        k[1] = S5[z[0xA]] ^ S6[z[0xB]] ^ S7[z[0x5]] ^ S8[z[0x4]] ^ S6[z[0x6]];
        k[2] = S5[z[0xC]] ^ S6[z[0xD]] ^ S7[z[0x3]] ^ S8[z[0x2]] ^ S7[z[0x9]];
        k[3] = S5[z[0xE]] ^ S6[z[0xF]] ^ S7[z[0x1]] ^ S8[z[0x0]] ^ S8[z[0xC]];
        xFromZ();
        k[4] = S5[x[0x3]] ^ S6[x[0x2]] ^ S7[x[0xC]] ^ S8[x[0xD]] ^ S5[x[0x8]];
        k[5] = S5[x[0x1]] ^ S6[x[0x0]] ^ S7[x[0xE]] ^ S8[x[0xF]] ^ S6[x[0xD]];
        k[6] = S5[x[0x7]] ^ S6[x[0x6]] ^ S7[x[0x8]] ^ S8[x[0x9]] ^ S7[x[0x3]];
        k[7] = S5[x[0x5]] ^ S6[x[0x4]] ^ S7[x[0xA]] ^ S8[x[0xB]] ^ S8[x[0x7]];
        zFromX();
        k[8] = S5[z[0x3]] ^ S6[z[0x2]] ^ S7[z[0xC]] ^ S8[z[0xD]] ^ S5[z[0x9]];
        k[9] = S5[z[0x1]] ^ S6[z[0x0]] ^ S7[z[0xE]] ^ S8[z[0xF]] ^ S6[z[0xC]];
        k[10] = S5[z[0x7]] ^ S6[z[0x6]] ^ S7[z[0x8]] ^ S8[z[0x9]] ^ S7[z[0x2]];
        k[11] = S5[z[0x5]] ^ S6[z[0x4]] ^ S7[z[0xA]] ^ S8[z[0xB]] ^ S8[z[0x6]];
        xFromZ();
        k[12] = S5[x[0x8]] ^ S6[x[0x9]] ^ S7[x[0x7]] ^ S8[x[0x6]] ^ S5[x[0x3]];
        k[13] = S5[x[0xA]] ^ S6[x[0xB]] ^ S7[x[0x5]] ^ S8[x[0x4]] ^ S6[x[0x7]];
        k[14] = S5[x[0xC]] ^ S6[x[0xD]] ^ S7[x[0x3]] ^ S8[x[0x2]] ^ S7[x[0x8]];
        k[15] = S5[x[0xE]] ^ S6[x[0xF]] ^ S7[x[0x1]] ^ S8[x[0x0]] ^ S8[x[0xD]];
    }
};

inline uint32_t f1(uint32_t d, uint32_t km, uint32_t kr)
{
    // The three function types differ in how km is combined with d and in the order of the add,
    // subtract and xor steps. All arithmetic wraps modulo 2^32.
    uint32_t i = rotl(km + d, kr);
    return ((S1[i >> 24] ^ S2[(i >> 16) & 0xFF]) - S3[(i >> 8) & 0xFF]) + S4[i & 0xFF];
}

inline uint32_t f2(uint32_t d, uint32_t km, uint32_t kr)
{
    uint32_t i = rotl(km ^ d, kr);
    return ((S1[i >> 24] - S2[(i >> 16) & 0xFF]) + S3[(i >> 8) & 0xFF]) ^ S4[i & 0xFF];
}

inline uint32_t f3(uint32_t d, uint32_t km, uint32_t kr)
{
    uint32_t i = rotl(km - d, kr);
    return ((S1[i >> 24] + S2[(i >> 16) & 0xFF]) ^ S3[(i >> 8) & 0xFF]) - S4[i & 0xFF];
}

// Round i (0-based) uses function type i mod 3.
inline uint32_t roundFunction(int i, uint32_t d, uint32_t km, uint32_t kr)
{
    switch (i % 3) {
    case 0: return f1(d, km, kr);
    case 1: return f2(d, km, kr);
    default: return f3(d, km, kr);
    }
}

} // namespace

Cast128::~Cast128()
{
    wipeMemory(maskKeys, sizeof maskKeys);
    wipeMemory(rotateKeys, sizeof rotateKeys);
    rounds = 0;
}

int32_t Cast128::setKey(const uint8_t* key, uint32_t length)
{
    // Refused input returns before any member changes, so an earlier key stays in force.
    if (!key || length < 1 || length > 16)
        return -1;
    // Zero initialisation pads short keys: a 5-byte key is followed by eleven zero bytes.
    KeyState state{};
    std::memcpy(state.x, key, length);
    uint32_t rotations[16];
    // The masks must be generated first, because the rotations continue from the x this call
    // leaves behind. Swapping the two calls would give a different cipher.
    state.generate(maskKeys);
    state.generate(rotations);
    // Only the low five bits of each word serve as a rotation, so 37 becomes 5.
    for (int i = 0; i < 16; i++)
        rotateKeys[i] = uint8_t(rotations[i] & 31);
    // Keys of up to 80 bits use 12 rounds. All 16 subkey pairs are generated even so, and the last
    // four then go unused.
    rounds = length <= 10 ? 12 : 16;
    // Both locals hold key material and would otherwise stay behind on the stack.
    wipeMemory(&state, sizeof state);
    wipeMemory(rotations, sizeof rotations);
    std::memset(chain, 0, sizeof chain);
    return 0;
}

void Cast128::encrypt8(uint8_t* block)
{
    uint32_t l = loadBE32(block), r = loadBE32(block + 4);
    for (int i = 0; i < rounds; i++) {
        uint32_t t = r;
        // The round function takes r before it is replaced; t keeps that old value as the next l.
        r = l ^ roundFunction(i, r, maskKeys[i], rotateKeys[i]);
        l = t;
    }
    // The halves are stored swapped, which undoes the last round's exchange and lets decrypt8 use
    // the same loop body.
    storeBE32(block, r);
    storeBE32(block + 4, l);
}

void Cast128::decrypt8(uint8_t* block)
{
    uint32_t l = loadBE32(block), r = loadBE32(block + 4);
    // Subkeys run backwards, and the function type follows the index, so each round is undone with
    // the type that made it. With 12 rounds the first index is 11, which selects f3.
    for (int i = rounds - 1; i >= 0; i--) {
        uint32_t t = r;
        r = l ^ roundFunction(i, r, maskKeys[i], rotateKeys[i]);
        l = t;
    }
    storeBE32(block, r);
    storeBE32(block + 4, l);
}
