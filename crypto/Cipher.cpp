/*
 * Implements the chaining modes that the block ciphers share and maps cipher numbers to names,
 * objects and key lengths. A caller creates a cipher by number, keys it, places the initialisation
 * vector in chain and then passes 16-byte units in stream order, since each chained call leaves in
 * chain the value the next one needs. Cipher64 adapts ciphers with 8-byte blocks to the same unit
 * size.
 */
#include "crypto/Cipher.h"

#include <cstring>
#include <stdexcept>

#include "crypto/Ciphers.h"
#include "crypto/Wipe.h"

const char CipherLetters[7] = "abcdst";
const char* const CipherNames[8] = {
    "none", "AES/Rijndael", "Blowfish", "CAST-128", "triple-DES", "Serpent", "Twofish", "Unknown",
};

const char* cipherName(int32_t number)
{
    return number >= 0 && number <= 7 ? CipherNames[number] : CipherNames[7];
}

Cipher::~Cipher()
{
    wipeMemory(chain, sizeof chain);
}

void Cipher::encryptChained(uint8_t* unit)
{
    for (int i = 0; i < 16; i++)
        unit[i] ^= chain[i];
    encryptBlock(unit);
    std::memcpy(chain, unit, 16);
}

void Cipher::decryptChained(uint8_t* unit)
{
    // Decryption overwrites the unit in place, so its ciphertext is saved first: the old chain is
    // still needed for the XOR below, and this copy then replaces it.
    uint8_t copy[16];
    std::memcpy(copy, unit, 16);
    decryptBlock(unit);
    for (int i = 0; i < 16; i++)
        unit[i] ^= chain[i];
    std::memcpy(chain, copy, 16);
}

// Two 8-byte blocks per unit; the second chains on the first's ciphertext.
void Cipher64::encryptChained(uint8_t* unit)
{
    for (int half = 0; half < 2; half++) {
        uint8_t* b = unit + 8 * half;
        for (int i = 0; i < 8; i++)
            b[i] ^= chain[i];
        encrypt8(b);
        // The first half's ciphertext becomes the chain before the second half is touched, so the
        // halves cannot be swapped or run in parallel.
        std::memcpy(chain, b, 8);
    }
}

void Cipher64::decryptChained(uint8_t* unit)
{
    for (int half = 0; half < 2; half++) {
        uint8_t* b = unit + 8 * half;
        uint8_t copy[8];
        std::memcpy(copy, b, 8);
        decrypt8(b);
        for (int i = 0; i < 8; i++)
            b[i] ^= chain[i];
        std::memcpy(chain, copy, 8);
    }
}

void Cipher64::encryptBlock(uint8_t* unit)
{
    encrypt8(unit);
    encrypt8(unit + 8);
}

void Cipher64::decryptBlock(uint8_t* unit)
{
    decrypt8(unit);
    decrypt8(unit + 8);
}

Cipher* createCipher(int32_t number)
{
    switch (number) {
    case CipherRijndael: return new Rijndael;
    case CipherBlowfish: return new Blowfish;
    case CipherCast128: return new Cast128;
    case CipherTripleDES: return new DES_EDE3;
    case CipherSerpent: return new Serpent;
    case CipherTwofish: return new Twofish;
    default: throw std::invalid_argument("cipher number outside 1..6");
    }
}

uint32_t cipherKeyLength(int32_t number)
{
    switch (number) {
    case CipherRijndael:
    case CipherBlowfish:
    case CipherSerpent:
    case CipherTwofish:
        return 32;
    case CipherCast128: return 16;
    // Three 8-byte DES keys.
    case CipherTripleDES: return 24;
    default: return 0;
    }
}
