#include "crypto/Checksum.h"

#include <cstring>

#include "crypto/Hash.h"

const char ChecksumLetters[ChecksumKindCount + 1] = "nrcasm12";
const char* const ChecksumNames[ChecksumKindCount] = {
    "none", "CRC16", "CRC32", "Adler32", "Sum32", "MD5", "SHA1", "SHA256",
};

const char* checksumName(int32_t kind)
{
    return kind >= 0 && kind < ChecksumKindCount ? ChecksumNames[kind] : ChecksumNames[0];
}

Checksum* createChecksum(int32_t kind)
{
    switch (kind) {
    case ChecksumCRC16: return new CRC16;
    case ChecksumCRC32: return new CRC32;
    case ChecksumAdler32: return new Adler32;
    case ChecksumSum32: return new Sum32;
    case ChecksumMD5: return new MD5;
    case ChecksumSHA1: return new SHA1;
    case ChecksumSHA256: return new SHA256;
    default: return nullptr;
    }
}

namespace {

uint32_t loadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void storeBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Reflected CRC table: entry i is i shifted right eight times, XOR-ing in the
// polynomial whenever the bit shifted out is 1.
void buildReflectedTable(uint32_t* table, uint32_t polynomial)
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
        table[i] = c;
    }
}

// Byte-wise reflected CRC, four bytes per step once aligned.
uint32_t crcUpdateWords(const uint32_t* table, uint32_t crc, const uint8_t* p, uint32_t n)
{
    if (n > 4096) {
        while (reinterpret_cast<uintptr_t>(p) & 3) {
            crc = (crc >> 8) ^ table[(crc ^ *p++) & 0xFF];
            n--;
        }
    }
    while (n >= 4) {
        crc ^= loadLE32(p);
        crc = (crc >> 8) ^ table[crc & 0xFF];
        crc = (crc >> 8) ^ table[crc & 0xFF];
        crc = (crc >> 8) ^ table[crc & 0xFF];
        crc = (crc >> 8) ^ table[crc & 0xFF];
        p += 4;
        n -= 4;
    }
    while (n--)
        crc = (crc >> 8) ^ table[(crc ^ *p++) & 0xFF];
    return crc;
}

// CRC16 table; built on first construction.
uint32_t crc16Table[256];
bool crc16TableBuilt = false;

// CRC32 tables for slicing by 8: crc32Tables[0] is the class's byte table,
// crc32Tables[k][i] the CRC of byte i followed by k zero bytes.
uint32_t crc32Tables[8][256];
bool crc32TableBuilt = false;

void buildCrc32Tables()
{
    buildReflectedTable(crc32Tables[0], 0xEDB88320u);
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = crc32Tables[0][i];
        for (int k = 1; k < 8; k++) {
            c = (c >> 8) ^ crc32Tables[0][c & 0xFF];
            crc32Tables[k][i] = c;
        }
    }
}

uint32_t crc32Slice8(uint32_t crc, const uint8_t* p, uint32_t n)
{
    const uint32_t(*t)[256] = crc32Tables;
    while (n && (reinterpret_cast<uintptr_t>(p) & 7)) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
        n--;
    }
    while (n >= 8) {
        uint32_t lo = loadLE32(p) ^ crc;
        uint32_t hi = loadLE32(p + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24]
            ^ t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

uint8_t crc16Result[2];
uint8_t crc32Result[4];
uint8_t adler32Result[4];
uint8_t sum32Result[4];

} // namespace

// ---- CRC16 ----

CRC16::CRC16()
{
    if (!crc16TableBuilt) {
        buildReflectedTable(crc16Table, 0xA001u);
        crc16TableBuilt = true;
    }
}

uint8_t* CRC16::resultBuffer() { return crc16Result; }

void CRC16::reset() { crc = 0xFFFF; }

void CRC16::update(const void* data, uint32_t length)
{
    if (length == 0)
        return;
    crc = crcUpdateWords(crc16Table, crc, static_cast<const uint8_t*>(data), length);
}

uint8_t* CRC16::result()
{
    uint32_t v = crc ^ 0xFFFF;
    crc16Result[0] = uint8_t(v >> 8);
    crc16Result[1] = uint8_t(v);
    return crc16Result;
}

// ---- CRC32 ----

CRC32::CRC32()
{
    if (!crc32TableBuilt) {
        buildCrc32Tables();
        crc32TableBuilt = true;
    }
}

uint8_t* CRC32::resultBuffer() { return crc32Result; }

void CRC32::reset() { crc = 0xFFFFFFFF; }

void CRC32::update(const void* data, uint32_t length)
{
    if (length == 0)
        return;
    // Slicing by 8 gives the same value as the byte-wise table loop.
    crc = crc32Slice8(crc, static_cast<const uint8_t*>(data), length);
}

uint8_t* CRC32::result()
{
    storeBE32(crc32Result, crc ^ 0xFFFFFFFF);
    return crc32Result;
}

// ---- Adler32 ----

uint8_t* Adler32::resultBuffer() { return adler32Result; }

void Adler32::reset() { value = 1; }

void Adler32::update(const void* data, uint32_t length)
{
    if (!data || length == 0)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t sumA = value & 0xFFFF;
    uint32_t sumB = value >> 16;
    constexpr uint32_t Modulus = 65521;
    constexpr uint32_t ChunkMax = 5552;   // largest chunk whose sums cannot overflow
    while (length) {
        uint32_t chunk = length < ChunkMax ? length : ChunkMax;
        length -= chunk;
        while (chunk >= 8) {
            sumA += p[0]; sumB += sumA;
            sumA += p[1]; sumB += sumA;
            sumA += p[2]; sumB += sumA;
            sumA += p[3]; sumB += sumA;
            sumA += p[4]; sumB += sumA;
            sumA += p[5]; sumB += sumA;
            sumA += p[6]; sumB += sumA;
            sumA += p[7]; sumB += sumA;
            p += 8;
            chunk -= 8;
        }
        while (chunk--) {
            sumA += *p++;
            sumB += sumA;
        }
        sumA %= Modulus;
        sumB %= Modulus;
    }
    value = (sumB << 16) + sumA;
}

uint8_t* Adler32::result()
{
    storeBE32(adler32Result, value);
    return adler32Result;
}

// ---- Sum32 ----

uint8_t* Sum32::resultBuffer() { return sum32Result; }

void Sum32::reset()
{
    a = 1;
    b = 0;
    byteCount = 0;
    pendingCount = 0;
    pendingWord = 0;
}

void Sum32::update(const void* data, uint32_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    byteCount += length;
    // Complete a word begun by an earlier call.
    while (pendingCount && length) {
        pendingWord = (pendingWord >> 8) | uint32_t(*p++) << 24;
        length--;
        if (++pendingCount == 4) {
            pendingCount = 0;
            b += a;
            a += pendingWord;
        }
    }
    if (pendingCount)
        return;
    uint32_t sa = a, sb = b;
    while (length >= 64) {
        for (int i = 0; i < 64; i += 4) {
            sb += sa;
            sa += loadLE32(p + i);
        }
        p += 64;
        length -= 64;
    }
    while (length >= 4) {
        sb += sa;
        sa += loadLE32(p);
        p += 4;
        length -= 4;
    }
    a = sa;
    b = sb;
    // Bytes left over start a pending word.
    pendingCount = length;
    while (length--)
        pendingWord = (pendingWord >> 8) | uint32_t(*p++) << 24;
}

uint8_t* Sum32::result()
{
    uint32_t count = byteCount;
    if (pendingCount) {
        static const uint8_t zeros[4] = {};
        update(zeros, 4 - pendingCount);
    }
    storeBE32(sum32Result, count ^ (a + b));
    return sum32Result;
}
