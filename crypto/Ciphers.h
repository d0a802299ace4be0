#pragma once
// The six published block ciphers, plus single DES used by triple DES.
#include <cstdint>
#include "crypto/Cipher.h"

// AES (FIPS-197). Keys of 1..32 bytes, zero-padded to 16, 24 or 32.
class Rijndael final : public Cipher {
public:
    Rijndael();
    ~Rijndael() override;
    int32_t setKey(const uint8_t* key, uint32_t length) override;
    void encryptBlock(uint8_t* unit) override;
    void decryptBlock(uint8_t* unit) override;

    uint32_t encryptKeys[60] = {};
    uint32_t decryptKeys[60] = {};
    int32_t rounds = 0;
};

// Blowfish, 32-bit words big-endian. Keys of 1..56 bytes used cyclically.
class Blowfish final : public Cipher64 {
public:
    ~Blowfish() override;
    int32_t setKey(const uint8_t* key, uint32_t length) override;
    void encrypt8(uint8_t* block) override;
    void decrypt8(uint8_t* block) override;

    uint32_t p[18] = {};
    uint32_t s[4][256] = {};
};

// CAST-128 (RFC 2144), big-endian. Keys of 1..16 bytes zero-padded to 16;
// 12 rounds for keys of 10 bytes or less, else 16.
class Cast128 final : public Cipher64 {
public:
    ~Cast128() override;
    int32_t setKey(const uint8_t* key, uint32_t length) override;
    void encrypt8(uint8_t* block) override;
    void decrypt8(uint8_t* block) override;

    uint32_t maskKeys[16] = {};
    uint8_t rotateKeys[16] = {};
    int32_t rounds = 0;
};

// Single DES (FIPS 46), key of exactly 8 bytes, parity bits ignored.
class DES final : public Cipher64 {
public:
    ~DES() override;
    int32_t setKey(const uint8_t* key, uint32_t length) override;
    void encrypt8(uint8_t* block) override;
    void decrypt8(uint8_t* block) override;

    uint64_t subKeys[16] = {};   // 48-bit round keys, S-box 1 in the top bits
};

// Triple DES EDE with three independent keys (24 bytes: k1, k2, k3).
class DES_EDE3 final : public Cipher64 {
public:
    ~DES_EDE3() override;
    int32_t setKey(const uint8_t* key, uint32_t length) override;
    void encrypt8(uint8_t* block) override;
    void decrypt8(uint8_t* block) override;

    DES des[3];
};

// Serpent. Block and key are read as big-endian numbers whose low 32 bits
// are word 0; short keys get a 1 bit above their most significant bit.
class Serpent final : public Cipher {
public:
    ~Serpent() override;
    int32_t setKey(const uint8_t* key, uint32_t length) override;
    void encryptBlock(uint8_t* unit) override;
    void decryptBlock(uint8_t* unit) override;

    uint32_t subKeys[33][4] = {};
};

// Twofish, words little-endian. Keys of 1..32 bytes zero-padded to 16, 24 or 32.
class Twofish final : public Cipher {
public:
    Twofish();
    ~Twofish() override;
    int32_t setKey(const uint8_t* key, uint32_t length) override;
    void encryptBlock(uint8_t* unit) override;
    void decryptBlock(uint8_t* unit) override;

    uint32_t roundKeys[40] = {};
    uint32_t sBox[4][256] = {};   // key-dependent S-boxes merged with the MDS matrix
};
