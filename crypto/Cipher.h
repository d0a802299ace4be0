#pragma once
// Block ciphers behind one interface working on 16-byte units, with the
// CBC chaining value kept inside the cipher object.
#include <cstdint>

// Cipher numbers as stored in archive headers.
enum CipherNumber : int32_t {
    CipherNone = 0,
    CipherRijndael = 1,
    CipherBlowfish = 2,
    CipherCast128 = 3,
    CipherTripleDES = 4,
    CipherSerpent = 5,
    CipherTwofish = 6,
    CipherUnknown = 7,   // hidden: the reader tries all six
};

// Option letters of ciphers 1..6 in order: "abcdst" (letter i is cipher i + 1).
extern const char CipherLetters[7];
// Display names indexed by number 0..7 ("none", "AES/Rijndael", ..., "Unknown").
extern const char* const CipherNames[8];

// Name of a cipher number; "Unknown" for anything outside 0..7.
const char* cipherName(int32_t number);

class Cipher {
public:
    Cipher() = default;
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;

    // Virtual operations, in slot order.
    virtual ~Cipher();
    // CBC on one 16-byte unit in place: unit ^= chain, encrypt, chain = unit.
    virtual void encryptChained(uint8_t* unit);
    // Inverse of encryptChained; chain becomes the ciphertext consumed.
    virtual void decryptChained(uint8_t* unit);
    // Keys the cipher; 0 on success, non-zero for a bad length. Zeroes chain.
    virtual int32_t setKey(const uint8_t* key, uint32_t length) = 0;
    // The cipher on one 16-byte unit without chaining (two independent
    // blocks for 8-byte-block ciphers).
    virtual void encryptBlock(uint8_t* unit) = 0;
    virtual void decryptBlock(uint8_t* unit) = 0;

    // CBC chaining value: zero after setKey, then the initialisation vector,
    // then always the last ciphertext produced or consumed. 8-byte-block
    // ciphers use bytes 0..7 only.
    uint8_t chain[16] = {};
};

// Base of the ciphers with 8-byte blocks: chained operations run CBC over
// the two halves of a unit with an 8-byte chain.
class Cipher64 : public Cipher {
public:
    void encryptChained(uint8_t* unit) override;
    void decryptChained(uint8_t* unit) override;
    // Both halves of the unit, independently.
    void encryptBlock(uint8_t* unit) override;
    void decryptBlock(uint8_t* unit) override;

    // The cipher on one 8-byte block in place.
    virtual void encrypt8(uint8_t* block) = 0;
    virtual void decrypt8(uint8_t* block) = 0;
};

// New unkeyed cipher for numbers 1..6, owned by the caller. Any other number
// is a programming error: throws std::invalid_argument.
Cipher* createCipher(int32_t number);

// Key length in bytes derived for a cipher number 1..6; 0 for anything else.
uint32_t cipherKeyLength(int32_t number);
