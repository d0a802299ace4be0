// Twofish: 16-round Feistel cipher with key-dependent S-boxes, words
// little-endian. The q permutations are built from their nibble tables on
// first use; each key folds its S-boxes and the MDS matrix into four tables.
#include <cstring>

#include "crypto/ByteOrder.h"
#include "crypto/Ciphers.h"
#include "crypto/Wipe.h"

namespace {

// Indexed by permutation (q0 or q1), then by the table t[0]..t[3] that permutation applies, then
// by nibble.
const uint8_t QNibbles[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}},
};

// Row is the output byte, column the input byte; mdsColumn reads it one column at a time.
const uint8_t Mds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B},
    {0x5B, 0xEF, 0xEF, 0x01},
    {0xEF, 0x5B, 0x01, 0xEF},
    {0xEF, 0x01, 0xEF, 0x5B},
};

const uint8_t Rs[4][8] = {
    {0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
    {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
    {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
    {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03},
};

// Shared by all Twofish objects and filled by the first constructor; keyedPermutation, and so
// setKey, depends on it.
uint8_t q[2][256];
bool tablesBuilt = false;

// Rotates a 4-bit value right by one, so 1 becomes 8.
uint8_t rotateNibble(uint8_t x) { return uint8_t(((x >> 1) | (x << 3)) & 15); }

// Splits x into nibbles and runs two rounds of mixing and table lookup. For which = 0 and x = 0
// the nibbles 0, 0 become 8, 14 through t[0] and t[1], mix to 6, 15, and become 9, 10 through t[2]
// and t[3], giving 0xA9.
uint8_t permutation(int which, uint8_t x)
{
    const uint8_t(*t)[16] = QNibbles[which];
    uint8_t a = x >> 4, b = x & 15;
    uint8_t a1 = a ^ b, b1 = uint8_t(a ^ rotateNibble(b) ^ ((8 * a) & 15));
    uint8_t a2 = t[0][a1], b2 = t[1][b1];
    uint8_t a3 = a2 ^ b2, b3 = uint8_t(a2 ^ rotateNibble(b2) ^ ((8 * a2) & 15));
    uint8_t a4 = t[2][a3], b4 = t[3][b3];
    return uint8_t(16 * b4 + a4);
}

void buildTables()
{
    for (int x = 0; x < 256; x++) {
        q[0][x] = permutation(0, uint8_t(x));
        q[1][x] = permutation(1, uint8_t(x));
    }
    tablesBuilt = true;
}

// Shift-and-add multiplication where adding is XOR. The polynomial has bit 8 set, so its XOR
// brings x back below 256 after each doubling: 0x80 times 2 with 0x169 is 0x100 ^ 0x169 = 0x69.
uint8_t gfMultiply(uint8_t a, uint8_t b, uint32_t polynomial)
{
    uint32_t x = a, p = 0;
    while (b) {
        if (b & 1)
            p ^= x;
        x <<= 1;
        if (x & 0x100)
            x ^= polynomial;
        b >>= 1;
    }
    return uint8_t(p);
}

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

using ByteOrder::loadLE32;
using ByteOrder::storeLE32;

inline uint8_t byteOf(uint32_t w, int i) { return uint8_t(w >> (8 * i)); }

// The q chain of h for input byte position i, with list words l[0..k-1].
uint8_t keyedPermutation(int i, uint8_t y, const uint32_t* l, int k)
{
    // Which q each stage uses, per byte position, from the outermost stage
    // (list word 3) inwards.
    static const int stage[4][4] = {
        {1, 0, 0, 1},   // before XOR with l[3]
        {1, 1, 0, 0},   // before XOR with l[2]
        {0, 1, 0, 1},   // before XOR with l[1]
        {0, 0, 1, 1},   // before XOR with l[0]
    };
    static const int last[4] = {1, 0, 1, 0};
    // A longer key adds stages in front of the two that are common to all sizes: k = 2 skips both
    // conditions, k = 3 enters at l[2] and k = 4 at l[3].
    if (k == 4)
        y = q[stage[0][i]][y] ^ byteOf(l[3], i);
    if (k >= 3)
        y = q[stage[1][i]][y] ^ byteOf(l[2], i);
    y = q[stage[2][i]][y] ^ byteOf(l[1], i);
    y = q[stage[3][i]][y] ^ byteOf(l[0], i);
    return q[last[i]][y];
}

// Multiplies one matrix column by y, row 0 in the lowest byte; column 0 with y = 1 gives
// 0xEFEF5B01. XORing the results for the four positions gives the whole matrix product, as h does.
uint32_t mdsColumn(int i, uint8_t y)
{
    uint32_t w = 0;
    for (int r = 0; r < 4; r++)
        w |= uint32_t(gfMultiply(Mds[r][i], y, 0x169)) << (8 * r);
    return w;
}

uint32_t h(uint32_t x, const uint32_t* l, int k)
{
    uint32_t z = 0;
    for (int i = 0; i < 4; i++)
        z ^= mdsColumn(i, keyedPermutation(i, byteOf(x, i), l, k));
    return z;
}

} // namespace

Twofish::Twofish()
{
    if (!tablesBuilt)
        buildTables();
}

Twofish::~Twofish()
{
    wipeMemory(roundKeys, sizeof roundKeys);
    wipeMemory(sBox, sizeof sBox);
}

// Derives 40 round key words and the four combined S-box tables. A null key or a length outside
// 1..32 returns -1 before any member changes. Key bytes are zero-padded to 16, 24 or 32, so a
// 20-byte key gives k = 3.
int32_t Twofish::setKey(const uint8_t* key, uint32_t length)
{
    if (!key || length < 1 || length > 32)
        return -1;
    uint8_t m[32] = {};
    std::memcpy(m, key, length);
    const int k = length <= 16 ? 2 : length <= 24 ? 3 : 4;
    uint32_t even[4] = {}, odd[4] = {}, sKey[4] = {};
    for (int i = 0; i < k; i++) {
        even[i] = loadLE32(m + 8 * i);
        odd[i] = loadLE32(m + 8 * i + 4);
        uint32_t s = 0;
        // Folds 8 key bytes into one S-box key word with the Rs matrix. This product uses the
        // polynomial 0x14D, not the 0x169 of mdsColumn.
        for (int r = 0; r < 4; r++) {
            uint8_t v = 0;
            for (int j = 0; j < 8; j++)
                v ^= gfMultiply(Rs[r][j], m[8 * i + j], 0x14D);
            s |= uint32_t(v) << (8 * r);
        }
        sKey[k - 1 - i] = s;   // the S-box key words in reverse order
    }
    // Multiplying by rho copies a small number into all four bytes: i = 3 gives 0x06060606 for the
    // even word and 0x07070707 for the odd one.
    const uint32_t rho = 0x01010101;
    for (int i = 0; i < 20; i++) {
        uint32_t a = h(uint32_t(2 * i) * rho, even, k);
        uint32_t b = rotl(h(uint32_t(2 * i + 1) * rho, odd, k), 8);
        roundKeys[2 * i] = a + b;
        roundKeys[2 * i + 1] = rotl(a + 2 * b, 9);
    }
    // With the keyed permutation and the matrix column folded together, the key-dependent function
    // costs four lookups and three XORs per word while coding.
    for (int i = 0; i < 4; i++)
        for (int x = 0; x < 256; x++)
            sBox[i][x] = mdsColumn(i, keyedPermutation(i, uint8_t(x), sKey, k));
    wipeMemory(m, sizeof m);
    wipeMemory(even, sizeof even);
    wipeMemory(odd, sizeof odd);
    wipeMemory(sKey, sizeof sKey);
    std::memset(chain, 0, sizeof chain);
    return 0;
}

#define TWOFISH_G0(x) (sBox[0][byteOf(x, 0)] ^ sBox[1][byteOf(x, 1)] ^ sBox[2][byteOf(x, 2)] ^ sBox[3][byteOf(x, 3)])
// Equals TWOFISH_G0 of x rotated left by 8; picking the bytes in shifted order saves the rotation.
#define TWOFISH_G1(x) (sBox[0][byteOf(x, 3)] ^ sBox[1][byteOf(x, 0)] ^ sBox[2][byteOf(x, 1)] ^ sBox[3][byteOf(x, 2)])

void Twofish::encryptBlock(uint8_t* unit)
{
    uint32_t r0 = loadLE32(unit) ^ roundKeys[0];
    uint32_t r1 = loadLE32(unit + 4) ^ roundKeys[1];
    uint32_t r2 = loadLE32(unit + 8) ^ roundKeys[2];
    uint32_t r3 = loadLE32(unit + 12) ^ roundKeys[3];
    // Two rounds per pass: the halves trade roles instead of being swapped. Words 0..7 of
    // roundKeys are kept for the XORs before and after the rounds, so these use 8 up to 39 (2 * 14
    // + 11).
    for (int r = 0; r < 16; r += 2) {
        uint32_t t0 = TWOFISH_G0(r0), t1 = TWOFISH_G1(r1);
        r2 = rotr(r2 ^ (t0 + t1 + roundKeys[2 * r + 8]), 1);
        r3 = rotl(r3, 1) ^ (t0 + 2 * t1 + roundKeys[2 * r + 9]);
        t0 = TWOFISH_G0(r2);
        t1 = TWOFISH_G1(r3);
        r0 = rotr(r0 ^ (t0 + t1 + roundKeys[2 * r + 10]), 1);
        r1 = rotl(r1, 1) ^ (t0 + 2 * t1 + roundKeys[2 * r + 11]);
    }
    // r2 and r3 are stored first because the swap of the final round is left out of the loop;
    // decryptBlock loads them in the same order.
    storeLE32(unit, r2 ^ roundKeys[4]);
    storeLE32(unit + 4, r3 ^ roundKeys[5]);
    storeLE32(unit + 8, r0 ^ roundKeys[6]);
    storeLE32(unit + 12, r1 ^ roundKeys[7]);
}

void Twofish::decryptBlock(uint8_t* unit)
{
    uint32_t r2 = loadLE32(unit) ^ roundKeys[4];
    uint32_t r3 = loadLE32(unit + 4) ^ roundKeys[5];
    uint32_t r0 = loadLE32(unit + 8) ^ roundKeys[6];
    uint32_t r1 = loadLE32(unit + 12) ^ roundKeys[7];
    for (int r = 14; r >= 0; r -= 2) {
        uint32_t t0 = TWOFISH_G0(r2), t1 = TWOFISH_G1(r3);
        // encryptBlock XORs r0 and then rotates right, so here the left rotation comes before the
        // XOR; r1 has the opposite order. r2 and r3 are unchanged since that step, so t0 and t1
        // come out the same.
        r0 = rotl(r0, 1) ^ (t0 + t1 + roundKeys[2 * r + 10]);
        r1 = rotr(r1 ^ (t0 + 2 * t1 + roundKeys[2 * r + 11]), 1);
        t0 = TWOFISH_G0(r0);
        t1 = TWOFISH_G1(r1);
        r2 = rotl(r2, 1) ^ (t0 + t1 + roundKeys[2 * r + 8]);
        r3 = rotr(r3 ^ (t0 + 2 * t1 + roundKeys[2 * r + 9]), 1);
    }
    storeLE32(unit, r0 ^ roundKeys[0]);
    storeLE32(unit + 4, r1 ^ roundKeys[1]);
    storeLE32(unit + 8, r2 ^ roundKeys[2]);
    storeLE32(unit + 12, r3 ^ roundKeys[3]);
}

#undef TWOFISH_G0
#undef TWOFISH_G1
