// DES (FIPS 46) and triple DES in EDE form with three independent keys.
// Bit permutations run through byte-indexed tables built on first use.
#include <cstring>

#include "crypto/Ciphers.h"
#include "crypto/Wipe.h"

namespace {

// Permutation tables: output bit i (1-based, from the most significant) is
// input bit table[i - 1].
const uint8_t InitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};
// The inverse of InitialPermutation: there output bit 1 comes from input bit 58, here output bit
// 58 comes from input bit 1. An edit to one table needs the matching edit to the other, or
// decryption no longer restores the block.
const uint8_t FinalPermutation[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9, 49, 17, 57, 25,
};
// Every group of six takes four consecutive bits of the half plus the neighbour on either side,
// wrapping around at the ends: the first group starts with bit 32 and the last ends with bit 1.
const uint8_t Expansion[48] = {
    32, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1,
};
const uint8_t RoundPermutation[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
    2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25,
};
// Bits 8, 16, ..., 64 do not appear, which is how the parity bits get ignored. The first 28
// entries form the C half, the last 28 the D half.
const uint8_t KeyChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18, 10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22, 14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4,
};
// The first 24 entries draw on C (bits 1..28) and the last 24 on D (bits 29..56).
const uint8_t KeyChoice2[48] = {
    14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};
const uint8_t KeyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S-boxes: row = outer bits (b1 b6), column = inner four bits.
const uint8_t SBoxes[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11},
};

// Generic bit permutation of an inBits-wide value into an outBits-wide one.
uint64_t permute(uint64_t in, int inBits, const uint8_t* table, int outBits)
{
    uint64_t out = 0;
    // Table entries count from 1 at the most significant bit, so entry 58 of a 64-bit input means
    // a right shift by 6.
    for (int i = 0; i < outBits; i++)
        out = (out << 1) | ((in >> (inBits - table[i])) & 1);
    return out;
}

// Byte-indexed tables: for input byte position b (0 = most significant) and
// value v, the permuted bits that byte contributes.
uint64_t initialTable[8][256];
uint64_t finalTable[8][256];
uint64_t expansionTable[4][256];   // 32 -> 48 bits
uint32_t sboxPermuted[8][64];      // S-box output passed through the round permutation
bool tablesBuilt = false;

// Each output bit depends on a single input bit, so every byte can be permuted alone with the
// others zero, and the partial results ORed together later.
void buildTables()
{
    for (int b = 0; b < 8; b++)
        for (int v = 0; v < 256; v++) {
            uint64_t in = uint64_t(v) << (56 - 8 * b);
            initialTable[b][v] = permute(in, 64, InitialPermutation, 64);
            finalTable[b][v] = permute(in, 64, FinalPermutation, 64);
        }
    for (int b = 0; b < 4; b++)
        for (int v = 0; v < 256; v++)
            expansionTable[b][v] = permute(uint64_t(v) << (24 - 8 * b), 32, Expansion, 48);
    for (int box = 0; box < 8; box++)
        for (int six = 0; six < 64; six++) {
            // The outer two bits select the row, the middle four the column. For six = 27 (011011)
            // the row is 1 and the column 13, so box 0 yields 5.
            int row = ((six >> 4) & 2) | (six & 1);
            int column = (six >> 1) & 15;
            // Places the four output bits where this box's nibble belongs, box 0 at the top and
            // box 7 at the bottom, so that the round permutation can be applied in advance.
            uint64_t value = uint64_t(SBoxes[box][row * 16 + column]) << (28 - 4 * box);
            sboxPermuted[box][six] = uint32_t(permute(value, 32, RoundPermutation, 32));
        }
    tablesBuilt = true;
}

inline uint64_t byteTablePermute(const uint64_t (*table)[256], uint64_t x)
{
    uint64_t out = 0;
    for (int b = 0; b < 8; b++)
        out |= table[b][(x >> (56 - 8 * b)) & 0xFF];
    return out;
}

// The round function: expand r to 48 bits, mix in the round key, then look up eight six-bit
// groups, with box 0 taking bits 47..42. The entries are already permuted and occupy disjoint
// bits, so OR is enough to join them.
inline uint32_t feistel(uint32_t r, uint64_t key)
{
    uint64_t e = expansionTable[0][r >> 24] | expansionTable[1][(r >> 16) & 0xFF]
               | expansionTable[2][(r >> 8) & 0xFF] | expansionTable[3][r & 0xFF];
    e ^= key;
    return sboxPermuted[0][(e >> 42) & 63] | sboxPermuted[1][(e >> 36) & 63] | sboxPermuted[2][(e >> 30) & 63]
         | sboxPermuted[3][(e >> 24) & 63] | sboxPermuted[4][(e >> 18) & 63] | sboxPermuted[5][(e >> 12) & 63]
         | sboxPermuted[6][(e >> 6) & 63] | sboxPermuted[7][e & 63];
}

// Big-endian, because the permutation tables count bit 1 as the top bit of the first byte.
inline uint64_t loadBE64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

inline void storeBE64(uint8_t* p, uint64_t v)
{
    for (int i = 7; i >= 0; i--) {
        p[i] = uint8_t(v);
        v >>= 8;
    }
}

// The 16 rounds in the given key order (forward encrypts, reversed decrypts).
void crypt(const uint64_t* keys, bool reverse, uint8_t* block)
{
    uint64_t x = byteTablePermute(initialTable, loadBE64(block));
    uint32_t l = uint32_t(x >> 32), r = uint32_t(x);
    for (int i = 0; i < 16; i++) {
        uint32_t t = r;
        r = l ^ feistel(r, keys[reverse ? 15 - i : i]);
        l = t;
    }
    // The halves are joined with r on top, undoing the swap of the last round. This is what lets
    // the same loop decrypt when the keys run backwards.
    storeBE64(block, byteTablePermute(finalTable, uint64_t(r) << 32 | l));
}

} // namespace

DES::~DES()
{
    wipeMemory(subKeys, sizeof subKeys);
}

int32_t DES::setKey(const uint8_t* key, uint32_t length)
{
    // A rejected key leaves the previous schedule and chain untouched.
    if (!key || length != 8)
        return -1;
    // The lookup tables are filled here and not in crypt, so a key must be set before any block is
    // processed; with the tables still zero, every block would come out as zeros.
    if (!tablesBuilt)
        buildTables();
    uint64_t cd = permute(loadBE64(key), 64, KeyChoice1, 56);
    uint32_t c = uint32_t(cd >> 28) & 0x0FFFFFFF, d = uint32_t(cd) & 0x0FFFFFFF;
    for (int i = 0; i < 16; i++) {
        for (int s = 0; s < KeyShifts[i]; s++) {
            // Rotates within 28 bits; the mask drops the bit that moved into position 28. For
            // example, 0x8000001 becomes 0x0000003.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        // The rotations accumulate from round to round, so the round keys have to be derived in
        // ascending order.
        subKeys[i] = permute(uint64_t(c) << 28 | d, 56, KeyChoice2, 48);
    }
    cd = 0;
    std::memset(chain, 0, sizeof chain);
    return 0;
}

void DES::encrypt8(uint8_t* block) { crypt(subKeys, false, block); }
void DES::decrypt8(uint8_t* block) { crypt(subKeys, true, block); }

DES_EDE3::~DES_EDE3() = default;   // each DES wipes its own schedule

int32_t DES_EDE3::setKey(const uint8_t* key, uint32_t length)
{
    if (!key || length != 24)
        return 1;
    // Key bytes 0..7, 8..15 and 16..23 key the three stages in turn.
    for (int i = 0; i < 3; i++)
        if (des[i].setKey(key + 8 * i, 8) != 0)
            return 1;
    // Chaining uses this object's chain; the chains inside des[] play no part, since the stages
    // are called through encrypt8 and decrypt8.
    std::memset(chain, 0, sizeof chain);
    return 0;
}

// The middle stage runs backwards, so if the first two keys are equal they cancel out and the
// result is single DES under the third.
void DES_EDE3::encrypt8(uint8_t* block)
{
    des[0].encrypt8(block);
    des[1].decrypt8(block);
    des[2].encrypt8(block);
}

// Undoes encrypt8 from the outside in: last key first, each stage replaced by its inverse.
void DES_EDE3::decrypt8(uint8_t* block)
{
    des[2].decrypt8(block);
    des[1].encrypt8(block);
    des[0].decrypt8(block);
}
