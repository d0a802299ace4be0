#pragma once
// Stream layer that CBC-encrypts everything written through it (mode 1) or
// decrypts everything read through it (mode 0), 16 bytes at a time. The
// cipher's chain continues from the encryption header, so header and body
// form one CBC stream.
#include <cstdint>
#include "stream/DataPipe.h"

class Cipher;

class CipherIO final : public DataPipe {
public:
    // Takes ownership of cipher and under. A null cipher throws
    // std::invalid_argument.
    CipherIO(Cipher* cipher, DataPipe* under, int32_t mode);
    ~CipherIO() override;

    int32_t sync() override;
    uint32_t read(void* buffer, uint32_t length) override;
    // Encrypts whole 16-byte units in place in the caller's buffer: a
    // buffer passed to write is consumed.
    uint32_t write(const void* buffer, uint32_t length) override;
    int32_t getByte() override;
    void putByte(int32_t value) override;
    uint32_t status() override;
    uint64_t tell(uint64_t ahead) override;
    // Writing: completes a partial last unit from the pad and sends it.
    void finish() override;
    void clearStatus() override;

    // Copies the 15 bytes that complete the last, partial unit when writing.
    void setPad(const uint8_t* fifteenBytes);

private:
    uint32_t flushBlock();
    uint32_t readBelow(uint8_t* out, uint32_t n);

    uint8_t pad[15] = {};
    uint8_t block[16] = {};
    uint32_t cursor = 0;   // next position in block
    uint32_t limit = 0;    // end of the valid part of block
    Cipher* cipher;
    DataPipe* under;
};
