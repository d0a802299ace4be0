// Serpent: 32 rounds on four 32-bit words in bitslice form. Each S-box is
// evaluated from its algebraic normal form, computed at compile time, so the
// 32 nibble lookups of a round become a few word-wide AND/XOR operations.
#include <cstring>
#include <utility>

#include "crypto/ByteOrder.h"
#include "crypto/Ciphers.h"
#include "crypto/Wipe.h"

namespace {

// Row is the box number, column the input nibble. Each row is a permutation of 0..15, which
// normalFormOf relies on when it inverts a box by swapping index and value.
constexpr uint8_t SBoxes[8][16] = {
    {3, 8, 15, 1, 10, 6, 5, 11, 14, 13, 4, 2, 7, 0, 9, 12},
    {15, 12, 2, 7, 9, 0, 5, 10, 1, 11, 14, 8, 6, 13, 3, 4},
    {8, 6, 7, 9, 3, 12, 10, 15, 13, 1, 14, 4, 0, 11, 5, 2},
    {0, 15, 11, 8, 12, 9, 6, 3, 13, 1, 2, 4, 10, 7, 5, 14},
    {1, 15, 8, 3, 12, 0, 11, 6, 2, 5, 4, 10, 9, 14, 7, 13},
    {15, 5, 2, 11, 4, 10, 9, 12, 0, 3, 14, 8, 13, 6, 7, 1},
    {7, 2, 12, 5, 8, 4, 6, 11, 14, 9, 1, 15, 13, 3, 10, 0},
    {1, 13, 15, 0, 14, 8, 2, 11, 7, 4, 12, 10, 9, 3, 5, 6},
};

// For each output bit, the set of monomials (bit k: the AND of the input
// words whose numbers are the bits of k) whose XOR gives that bit.
struct NormalForm {
    uint16_t monomials[4];
};

// Splits the box into one truth table per output bit and converts each to XOR-of-AND form. Forward
// box 0, bit 0, gives the mask 0x61FB: bit 0 is set because the box maps 0 to 3, whose low bit is
// 1, and bit 15 is clear, so the product of all four inputs takes no part.
constexpr NormalForm normalFormOf(int box, bool inverse)
{
    uint8_t table[16] = {};
    for (int x = 0; x < 16; x++) {
        if (inverse)
            table[SBoxes[box][x]] = uint8_t(x);
        else
            table[x] = SBoxes[box][x];
    }
    NormalForm form{};
    for (int bit = 0; bit < 4; bit++) {
        uint8_t f[16] = {};
        for (int x = 0; x < 16; x++)
            f[x] = (table[x] >> bit) & 1;
        // Moebius transform: truth table to algebraic normal form.
        for (int step = 1; step < 16; step <<= 1)
            for (int x = 0; x < 16; x++)
                if (x & step)
                    f[x] ^= f[x ^ step];
        uint16_t mask = 0;
        for (int m = 0; m < 16; m++)
            mask = uint16_t(mask | (f[m] << m));
        form.monomials[bit] = mask;
    }
    return form;
}

// Mask is a template argument, so the choice between m[K] and 0 is settled at compile time and
// just the XORs of the selected products remain.
template <uint16_t Mask, size_t... K>
inline uint32_t combine(const uint32_t* m, std::index_sequence<K...>)
{
    return (((Mask >> K) & 1 ? m[K] : 0u) ^ ...);
}

// Bit j of x0..x3 forms the nibble of lane j, x0 being its lowest bit, so 32 nibbles are
// substituted at once without a lookup that depends on the data.
template <int Box, bool Inverse>
inline void substitute(uint32_t& x0, uint32_t& x1, uint32_t& x2, uint32_t& x3)
{
    constexpr NormalForm form = normalFormOf(Box, Inverse);
    uint32_t m[16];
    // The empty product is 1 in each lane; selecting it complements the output word.
    m[0] = 0xFFFFFFFFu;
    m[1] = x0;
    m[2] = x1;
    m[3] = x0 & x1;
    m[4] = x2;
    m[5] = x0 & x2;
    m[6] = x1 & x2;
    m[7] = m[3] & x2;
    m[8] = x3;
    m[9] = x0 & x3;
    m[10] = x1 & x3;
    m[11] = m[3] & x3;
    m[12] = x2 & x3;
    m[13] = m[5] & x3;
    m[14] = m[6] & x3;
    m[15] = m[7] & x3;
    auto k = std::make_index_sequence<16>{};
    // The products in m already hold the old inputs, so overwriting x0 does not disturb the words
    // still to come.
    x0 = combine<form.monomials[0]>(m, k);
    x1 = combine<form.monomials[1]>(m, k);
    x2 = combine<form.monomials[2]>(m, k);
    x3 = combine<form.monomials[3]>(m, k);
}

// The key schedule picks its box at run time, but substitute needs the number as a template
// argument. Anything outside 0..6 ends up at box 7, so the caller masks its number to 0..7 first.
template <bool Inverse>
inline void substituteBox(int box, uint32_t* x)
{
    switch (box) {
    case 0: substitute<0, Inverse>(x[0], x[1], x[2], x[3]); break;
    case 1: substitute<1, Inverse>(x[0], x[1], x[2], x[3]); break;
    case 2: substitute<2, Inverse>(x[0], x[1], x[2], x[3]); break;
    case 3: substitute<3, Inverse>(x[0], x[1], x[2], x[3]); break;
    case 4: substitute<4, Inverse>(x[0], x[1], x[2], x[3]); break;
    case 5: substitute<5, Inverse>(x[0], x[1], x[2], x[3]); break;
    case 6: substitute<6, Inverse>(x[0], x[1], x[2], x[3]); break;
    default: substitute<7, Inverse>(x[0], x[1], x[2], x[3]); break;
    }
}

// n must be 1..31: with 0 the other shift would be by 32, which is undefined for a 32-bit word.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void linearTransform(uint32_t* x)
{
    x[0] = rotl(x[0], 13);
    x[2] = rotl(x[2], 3);
    x[1] ^= x[0] ^ x[2];
    x[3] ^= x[2] ^ (x[0] << 3);
    x[1] = rotl(x[1], 1);
    x[3] = rotl(x[3], 7);
    x[0] ^= x[1] ^ x[3];
    x[2] ^= x[3] ^ (x[1] << 7);
    x[0] = rotl(x[0], 5);
    x[2] = rotl(x[2], 22);
}

// Takes back the steps of linearTransform from last to first. Each XOR is undone while the words
// it read hold the same values as in the forward pass, which is why x[2] and x[0] are rotated back
// by 3 and 13 at the very end.
inline void inverseLinearTransform(uint32_t* x)
{
    x[2] = rotr(x[2], 22);
    x[0] = rotr(x[0], 5);
    x[2] ^= x[3] ^ (x[1] << 7);
    x[0] ^= x[1] ^ x[3];
    x[3] = rotr(x[3], 7);
    x[1] = rotr(x[1], 1);
    x[3] ^= x[2] ^ (x[0] << 3);
    x[1] ^= x[0] ^ x[2];
    x[2] = rotr(x[2], 3);
    x[0] = rotr(x[0], 13);
}

using ByteOrder::loadBE32;
using ByteOrder::storeBE32;

// The unit is one 128-bit big-endian number; word 0 is its low 32 bits.
inline void loadWords(const uint8_t* unit, uint32_t* x)
{
    for (int k = 0; k < 4; k++)
        x[k] = loadBE32(unit + 12 - 4 * k);
}

inline void storeWords(uint8_t* unit, const uint32_t* x)
{
    for (int k = 0; k < 4; k++)
        storeBE32(unit + 12 - 4 * k, x[k]);
}

inline void addKey(uint32_t* x, const uint32_t* k)
{
    x[0] ^= k[0];
    x[1] ^= k[1];
    x[2] ^= k[2];
    x[3] ^= k[3];
}

} // namespace

Serpent::~Serpent()
{
    wipeMemory(subKeys, sizeof subKeys);
}

// Pads the key to 256 bits, expands it to 132 further words and sends these, four at a time,
// through the S-boxes to get 33 subkeys. A null key or a length outside 1..32 returns -1 before
// anything is changed, so earlier subkeys stay in place.
int32_t Serpent::setKey(const uint8_t* key, uint32_t length)
{
    if (!key || length < 1 || length > 32)
        return -1;
    // The key as a little-endian byte string of the 256-bit number, with a
    // 1 bit right above a short key.
    uint8_t number[32] = {};
    for (uint32_t j = 0; j < length; j++)
        number[j] = key[length - 1 - j];
    // A 16-byte key sets number[16], which is bit 0 of w[4]. A 32-byte key fills the whole number
    // and gets no marker.
    if (length < 32)
        number[length] = 1;
    uint32_t w[140];
    for (int i = 0; i < 8; i++)
        w[i] = uint32_t(number[4 * i]) | uint32_t(number[4 * i + 1]) << 8 | uint32_t(number[4 * i + 2]) << 16
             | uint32_t(number[4 * i + 3]) << 24;
    // w[0..7] is the padded key itself, so the expanded words start at index 8 and the counter i -
    // 8 mixed into them starts at 0.
    for (int i = 8; i < 140; i++)
        w[i] = rotl(w[i - 8] ^ w[i - 5] ^ w[i - 3] ^ w[i - 1] ^ 0x9E3779B9u ^ uint32_t(i - 8), 11);
    for (int i = 0; i < 33; i++) {
        uint32_t x[4] = {w[8 + 4 * i], w[9 + 4 * i], w[10 + 4 * i], w[11 + 4 * i]};
        // The box number runs downwards: i = 0 uses box 3, i = 3 box 0, i = 4 box 7 (-1 & 7) and i
        // = 32 box 3 again.
        substituteBox<false>((3 - i) & 7, x);
        std::memcpy(subKeys[i], x, sizeof x);
        wipeMemory(x, sizeof x);
    }
    wipeMemory(w, sizeof w);
    wipeMemory(number, sizeof number);
    std::memset(chain, 0, sizeof chain);
    return 0;
}

namespace {

// Rounds base .. base + 7 use S-boxes 0..7 in turn; the last round of all
// ends with a key addition instead of the linear transform.
template <int Box>
inline void encryptRound(uint32_t* x, const uint32_t (*keys)[4], int round)
{
    addKey(x, keys[round]);
    substitute<Box, false>(x[0], x[1], x[2], x[3]);
    // Round 31 takes keys[32] in place of the transform, hence 33 subkeys for 32 rounds.
    if (round < 31)
        linearTransform(x);
    else
        addKey(x, keys[32]);
}

template <int Box>
inline void decryptRound(uint32_t* x, const uint32_t (*keys)[4], int round)
{
    if (round < 31)
        inverseLinearTransform(x);
    else
        addKey(x, keys[32]);
    substitute<Box, true>(x[0], x[1], x[2], x[3]);
    addKey(x, keys[round]);
}

} // namespace

// Works in place on 16 bytes. Eight rounds are written out per pass so that each box number is a
// compile-time constant.
void Serpent::encryptBlock(uint8_t* unit)
{
    uint32_t x[4];
    loadWords(unit, x);
    for (int base = 0; base < 32; base += 8) {
        encryptRound<0>(x, subKeys, base);
        encryptRound<1>(x, subKeys, base + 1);
        encryptRound<2>(x, subKeys, base + 2);
        encryptRound<3>(x, subKeys, base + 3);
        encryptRound<4>(x, subKeys, base + 4);
        encryptRound<5>(x, subKeys, base + 5);
        encryptRound<6>(x, subKeys, base + 6);
        encryptRound<7>(x, subKeys, base + 7);
    }
    storeWords(unit, x);
}

// Descends from round 31 (24 + 7) to round 0; base is signed so that the loop can end at -8.
void Serpent::decryptBlock(uint8_t* unit)
{
    uint32_t x[4];
    loadWords(unit, x);
    for (int base = 24; base >= 0; base -= 8) {
        decryptRound<7>(x, subKeys, base + 7);
        decryptRound<6>(x, subKeys, base + 6);
        decryptRound<5>(x, subKeys, base + 5);
        decryptRound<4>(x, subKeys, base + 4);
        decryptRound<3>(x, subKeys, base + 3);
        decryptRound<2>(x, subKeys, base + 2);
        decryptRound<1>(x, subKeys, base + 1);
        decryptRound<0>(x, subKeys, base);
    }
    storeWords(unit, x);
}
