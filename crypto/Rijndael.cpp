// AES (FIPS-197) with 32-bit round tables computed on first use.
#include <cstring>

#include "crypto/ByteOrder.h"
#include "crypto/Ciphers.h"
#include "crypto/Wipe.h"

namespace {

uint8_t sBox[256];
uint8_t inverseSBox[256];
// Each entry joins the S-box step with a column's MixColumns products; table t is table 0 rotated
// right by t bytes, one for each row.
uint32_t encryptTable[4][256];
uint32_t decryptTable[4][256];
bool tablesBuilt = false;

// Doubles x in GF(2^8); a bit shifted out at the top is folded back as 0x1B, so 0x57 gives 0xAE
// and 0xAE gives 0x47.
inline uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// XORs together the doublings of a that the bits of b select: for b = 3, 0x57 gives 0x57 ^ 0xAE =
// 0xF9.
uint8_t gfMultiply(uint8_t a, uint8_t b)
{
    uint8_t p = 0;
    while (b) {
        if (b & 1)
            p ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return p;
}

inline uint32_t rotr8(uint32_t x) { return (x >> 8) | (x << 24); }

// Words are big-endian columns: byte 0 of the column in the top bits.
void buildTables()
{
    // S-box from the multiplicative inverse and the affine map.
    uint8_t p = 1, q = 1;
    sBox[0] = 0x63;
    do {
        // p is multiplied by 3 and q divided by 3, so q stays the inverse of p while p runs
        // through all 255 non-zero values. The first step gives p = 3, q = 0xF6 and sBox[3] =
        // 0x7B.
        p = uint8_t(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
        q ^= uint8_t(q << 1);
        q ^= uint8_t(q << 2);
        q ^= uint8_t(q << 4);
        if (q & 0x80)
            q ^= 0x09;
        uint8_t x = uint8_t(q ^ (q << 1 | q >> 7) ^ (q << 2 | q >> 6) ^ (q << 3 | q >> 5) ^ (q << 4 | q >> 4));
        sBox[p] = uint8_t(x ^ 0x63);
    } while (p != 1);
    for (int i = 0; i < 256; i++)
        inverseSBox[sBox[i]] = uint8_t(i);
    for (int i = 0; i < 256; i++) {
        uint8_t s = sBox[i];
        // For i = 0, s is 0x63 and the entry is 0xC66363A5: the products by 2, 1, 1 and 3 from the
        // top byte down.
        uint32_t e = uint32_t(gfMultiply(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8
                   | gfMultiply(s, 3);
        uint8_t v = inverseSBox[i];
        uint32_t d = uint32_t(gfMultiply(v, 14)) << 24 | uint32_t(gfMultiply(v, 9)) << 16
                   | uint32_t(gfMultiply(v, 13)) << 8 | gfMultiply(v, 11);
        for (int t = 0; t < 4; t++) {
            encryptTable[t][i] = e;
            decryptTable[t][i] = d;
            e = rotr8(e);
            d = rotr8(d);
        }
    }
    tablesBuilt = true;
}

using ByteOrder::loadBE32;
using ByteOrder::storeBE32;

inline uint32_t subWord(uint32_t w)
{
    return uint32_t(sBox[w >> 24]) << 24 | uint32_t(sBox[(w >> 16) & 0xFF]) << 16
         | uint32_t(sBox[(w >> 8) & 0xFF]) << 8 | sBox[w & 0xFF];
}

// InvMixColumns of one column word, through the tables: Td[S[x]] undoes the
// S-box the decryption table has folded in.
inline uint32_t inverseMixColumn(uint32_t w)
{
    return decryptTable[0][sBox[w >> 24]] ^ decryptTable[1][sBox[(w >> 16) & 0xFF]]
         ^ decryptTable[2][sBox[(w >> 8) & 0xFF]] ^ decryptTable[3][sBox[w & 0xFF]];
}

} // namespace

Rijndael::Rijndael()
{
    if (!tablesBuilt)
        buildTables();
}

Rijndael::~Rijndael()
{
    wipeMemory(encryptKeys, sizeof encryptKeys);
    wipeMemory(decryptKeys, sizeof decryptKeys);
    rounds = 0;
}

// Keys of 1 to 32 bytes are zero-padded to the next AES size: 20 bytes become 24, giving nk = 6,
// 12 rounds and 52 round-key words. A refused key leaves the old schedule in place.
int32_t Rijndael::setKey(const uint8_t* key, uint32_t length)
{
    if (!key || length < 1 || length > 32)
        return -1;
    uint32_t padded = length <= 16 ? 16 : length <= 24 ? 24 : 32;
    uint8_t k[32] = {};
    std::memcpy(k, key, length);
    const int nk = int(padded / 4);
    rounds = nk + 6;
    const int total = 4 * (rounds + 1);
    for (int i = 0; i < nk; i++)
        encryptKeys[i] = loadBE32(k + 4 * i);
    uint32_t rcon = 1;
    for (int i = nk; i < total; i++) {
        uint32_t t = encryptKeys[i - 1];
        if (i % nk == 0) {
            // The first word of each nk-word group is rotated left one byte, substituted and mixed
            // with the round constant, which doubles each time (1, 2, up to 0x80, then 0x1B,
            // 0x36).
            t = subWord((t << 8) | (t >> 24)) ^ (rcon << 24);
            rcon = xtime(uint8_t(rcon));
        } else if (nk > 6 && i % nk == 4) {
            // Only keys padded to 32 bytes get this extra substitution, halfway through each
            // eight-word group.
            t = subWord(t);
        }
        encryptKeys[i] = encryptKeys[i - nk] ^ t;
    }
    // Equivalent inverse cipher: round keys in reverse order, the inner ones
    // passed through InvMixColumns.
    for (int r = 0; r <= rounds; r++)
        for (int c = 0; c < 4; c++) {
            uint32_t w = encryptKeys[4 * (rounds - r) + c];
            // decryptBlock's tables apply InvMixColumns before the round key is XORed in, so inner
            // keys need the same transform. The first and last keys meet no such step and are
            // copied: with 10 rounds, words 40..43 come first.
            decryptKeys[4 * r + c] = (r == 0 || r == rounds) ? w : inverseMixColumn(w);
        }
    wipeMemory(k, sizeof k);
    // A new key restarts chaining from zero, so an initialisation vector must be loaded after this
    // call.
    std::memset(chain, 0, sizeof chain);
    return 0;
}

// Encrypts 16 bytes in place without touching the chain; setKey must have succeeded before.
void Rijndael::encryptBlock(uint8_t* unit)
{
    const uint32_t* rk = encryptKeys;
    uint32_t s0 = loadBE32(unit) ^ rk[0];
    uint32_t s1 = loadBE32(unit + 4) ^ rk[1];
    uint32_t s2 = loadBE32(unit + 8) ^ rk[2];
    uint32_t s3 = loadBE32(unit + 12) ^ rk[3];
    const uint32_t* t0 = encryptTable[0];
    const uint32_t* t1 = encryptTable[1];
    const uint32_t* t2 = encryptTable[2];
    const uint32_t* t3 = encryptTable[3];
    for (int r = 1; r < rounds; r++) {
        rk += 4;
        // Taking each lower row from the next column along performs ShiftRows. Every output reads
        // all four old words, so the u values are kept apart until the round is done.
        uint32_t u0 = t0[s0 >> 24] ^ t1[(s1 >> 16) & 0xFF] ^ t2[(s2 >> 8) & 0xFF] ^ t3[s3 & 0xFF] ^ rk[0];
        uint32_t u1 = t0[s1 >> 24] ^ t1[(s2 >> 16) & 0xFF] ^ t2[(s3 >> 8) & 0xFF] ^ t3[s0 & 0xFF] ^ rk[1];
        uint32_t u2 = t0[s2 >> 24] ^ t1[(s3 >> 16) & 0xFF] ^ t2[(s0 >> 8) & 0xFF] ^ t3[s1 & 0xFF] ^ rk[2];
        uint32_t u3 = t0[s3 >> 24] ^ t1[(s0 >> 16) & 0xFF] ^ t2[(s1 >> 8) & 0xFF] ^ t3[s2 & 0xFF] ^ rk[3];
        s0 = u0;
        s1 = u1;
        s2 = u2;
        s3 = u3;
    }
    rk += 4;
    // The last round has no MixColumns, so it uses the bare S-box instead of the tables.
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(sBox[a >> 24]) << 24 | uint32_t(sBox[(b >> 16) & 0xFF]) << 16
             | uint32_t(sBox[(c >> 8) & 0xFF]) << 8 | sBox[d & 0xFF];
    };
    storeBE32(unit, last(s0, s1, s2, s3) ^ rk[0]);
    storeBE32(unit + 4, last(s1, s2, s3, s0) ^ rk[1]);
    storeBE32(unit + 8, last(s2, s3, s0, s1) ^ rk[2]);
    storeBE32(unit + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

void Rijndael::decryptBlock(uint8_t* unit)
{
    // These keys are already in reverse order, so the loop walks forwards like encryptBlock's.
    const uint32_t* rk = decryptKeys;
    uint32_t s0 = loadBE32(unit) ^ rk[0];
    uint32_t s1 = loadBE32(unit + 4) ^ rk[1];
    uint32_t s2 = loadBE32(unit + 8) ^ rk[2];
    uint32_t s3 = loadBE32(unit + 12) ^ rk[3];
    const uint32_t* t0 = decryptTable[0];
    const uint32_t* t1 = decryptTable[1];
    const uint32_t* t2 = decryptTable[2];
    const uint32_t* t3 = decryptTable[3];
    for (int r = 1; r < rounds; r++) {
        rk += 4;
        // Columns are taken in the opposite direction to encryptBlock (s0, s3, s2, s1), which
        // undoes ShiftRows.
        uint32_t u0 = t0[s0 >> 24] ^ t1[(s3 >> 16) & 0xFF] ^ t2[(s2 >> 8) & 0xFF] ^ t3[s1 & 0xFF] ^ rk[0];
        uint32_t u1 = t0[s1 >> 24] ^ t1[(s0 >> 16) & 0xFF] ^ t2[(s3 >> 8) & 0xFF] ^ t3[s2 & 0xFF] ^ rk[1];
        uint32_t u2 = t0[s2 >> 24] ^ t1[(s1 >> 16) & 0xFF] ^ t2[(s0 >> 8) & 0xFF] ^ t3[s3 & 0xFF] ^ rk[2];
        uint32_t u3 = t0[s3 >> 24] ^ t1[(s2 >> 16) & 0xFF] ^ t2[(s1 >> 8) & 0xFF] ^ t3[s0 & 0xFF] ^ rk[3];
        s0 = u0;
        s1 = u1;
        s2 = u2;
        s3 = u3;
    }
    rk += 4;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(inverseSBox[a >> 24]) << 24 | uint32_t(inverseSBox[(b >> 16) & 0xFF]) << 16
             | uint32_t(inverseSBox[(c >> 8) & 0xFF]) << 8 | inverseSBox[d & 0xFF];
    };
    storeBE32(unit, last(s0, s3, s2, s1) ^ rk[0]);
    storeBE32(unit + 4, last(s1, s0, s3, s2) ^ rk[1]);
    storeBE32(unit + 8, last(s2, s1, s0, s3) ^ rk[2]);
    storeBE32(unit + 12, last(s3, s2, s1, s0) ^ rk[3]);
}
