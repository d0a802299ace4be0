// Blowfish: 16-round Feistel cipher on 64-bit blocks, 32-bit words big-endian.
#include <cstring>

#include "crypto/ByteOrder.h"
#include "crypto/Ciphers.h"
#include "crypto/Wipe.h"

namespace {

#include "crypto/BlowfishTables.inc"

using ByteOrder::loadBE32;
using ByteOrder::storeBE32;

} // namespace

// Expects the S-boxes under the name s where it is used. The additions wrap modulo 2^32, which the
// cipher requires.
#define BLOWFISH_F(x) (((s[0][(x) >> 24] + s[1][((x) >> 16) & 0xFF]) ^ s[2][((x) >> 8) & 0xFF]) + s[3][(x) & 0xFF])

Blowfish::~Blowfish()
{
    wipeMemory(p, sizeof p);
    wipeMemory(s, sizeof s);
}

namespace {

// Each pass does two rounds with the halves trading roles, which saves a swap per round. The
// crossed assignment at the end gives the cipher's output order, and decryptWords relies on it.
inline void encryptWords(const uint32_t* p, const uint32_t (*s)[256], uint32_t& left, uint32_t& right)
{
    uint32_t l = left, r = right;
    for (int i = 0; i < 16; i += 2) {
        l ^= p[i];
        r ^= BLOWFISH_F(l);
        r ^= p[i + 1];
        l ^= BLOWFISH_F(r);
    }
    l ^= p[16];
    r ^= p[17];
    left = r;
    right = l;
}

// The same network with the subkeys taken from p[17] down to p[0], so F itself needs no inverse.
inline void decryptWords(const uint32_t* p, const uint32_t (*s)[256], uint32_t& left, uint32_t& right)
{
    uint32_t l = left, r = right;
    for (int i = 17; i > 1; i -= 2) {
        l ^= p[i];
        r ^= BLOWFISH_F(l);
        r ^= p[i - 1];
        l ^= BLOWFISH_F(r);
    }
    l ^= p[1];
    r ^= p[0];
    left = r;
    right = l;
}

} // namespace

#undef BLOWFISH_F

int32_t Blowfish::setKey(const uint8_t* key, uint32_t length)
{
    // A refused key leaves the previous schedule and chain untouched.
    if (!key || length < 1 || length > 56)
        return -1;
    std::memcpy(p, BlowfishInitialP, sizeof p);
    std::memcpy(s, BlowfishInitialS, sizeof s);
    uint32_t k = 0;
    for (int i = 0; i < 18; i++) {
        uint32_t word = 0;
        for (int b = 0; b < 4; b++) {
            word = (word << 8) | key[k];
            // The key repeats until all 72 bytes of p are covered; a 3-byte key gives words from
            // bytes 0 1 2 0, then 1 2 0 1.
            k = (k + 1) % length;
        }
        p[i] ^= word;
    }
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        // Each encryption uses the entries already replaced, and l and r run on into the S-box
        // loop without a reset. The order of all 521 encryptions therefore determines the
        // schedule.
        encryptWords(p, s, l, r);
        p[i] = l;
        p[i + 1] = r;
    }
    for (int box = 0; box < 4; box++)
        for (int i = 0; i < 256; i += 2) {
            encryptWords(p, s, l, r);
            s[box][i] = l;
            s[box][i + 1] = r;
        }
    std::memset(chain, 0, sizeof chain);
    return 0;
}

void Blowfish::encrypt8(uint8_t* block)
{
    uint32_t l = loadBE32(block), r = loadBE32(block + 4);
    encryptWords(p, s, l, r);
    storeBE32(block, l);
    storeBE32(block + 4, r);
}

void Blowfish::decrypt8(uint8_t* block)
{
    uint32_t l = loadBE32(block), r = loadBE32(block + 4);
    decryptWords(p, s, l, r);
    storeBE32(block, l);
    storeBE32(block + 4, r);
}
