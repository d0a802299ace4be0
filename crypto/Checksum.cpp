#include "crypto/Checksum.h"

#include <cstring>

#include "crypto/ByteOrder.h"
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

using ByteOrder::loadLE32;
using ByteOrder::storeBE32;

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

// Reflected CRC by slicing: tables[k][i] is the CRC register after byte i
// followed by k zero bytes, so 16 input bytes are folded in at once. The
// result equals the byte-wise table loop; tables[0] is the class's table.
constexpr int SliceCount = 16;
using SliceTables = uint32_t[SliceCount][256];

void buildSliceTables(SliceTables& t, uint32_t polynomial)
{
    buildReflectedTable(t[0], polynomial);
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = t[0][i];
        for (int k = 1; k < SliceCount; k++) {
            c = (c >> 8) ^ t[0][c & 0xFF];
            t[k][i] = c;
        }
    }
}

uint32_t crcUpdate(const SliceTables& t, uint32_t crc, const uint8_t* p, uint32_t n)
{
    while (n && (reinterpret_cast<uintptr_t>(p) & 3)) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
        n--;
    }
    while (n >= 16) {
        uint32_t w0 = loadLE32(p) ^ crc;
        uint32_t w1 = loadLE32(p + 4);
        uint32_t w2 = loadLE32(p + 8);
        uint32_t w3 = loadLE32(p + 12);
        crc = t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[13][(w0 >> 16) & 0xFF] ^ t[12][w0 >> 24]
            ^ t[11][w1 & 0xFF] ^ t[10][(w1 >> 8) & 0xFF] ^ t[9][(w1 >> 16) & 0xFF] ^ t[8][w1 >> 24]
            ^ t[7][w2 & 0xFF] ^ t[6][(w2 >> 8) & 0xFF] ^ t[5][(w2 >> 16) & 0xFF] ^ t[4][w2 >> 24]
            ^ t[3][w3 & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^ t[1][(w3 >> 16) & 0xFF] ^ t[0][w3 >> 24];
        p += 16;
        n -= 16;
    }
    while (n >= 4) {
        crc ^= loadLE32(p);
        crc = (crc >> 8) ^ t[0][crc & 0xFF];
        crc = (crc >> 8) ^ t[0][crc & 0xFF];
        crc = (crc >> 8) ^ t[0][crc & 0xFF];
        crc = (crc >> 8) ^ t[0][crc & 0xFF];
        p += 4;
        n -= 4;
    }
    while (n--)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

// Per-class tables, built when the first object of the class is made.
SliceTables crc16Tables;
bool crc16TableBuilt = false;
SliceTables crc32Tables;
bool crc32TableBuilt = false;

uint8_t crc16Result[2];
uint8_t crc32Result[4];
uint8_t adler32Result[4];
uint8_t sum32Result[4];

} // namespace

// ---- CRC16 ----

CRC16::CRC16()
{
    if (!crc16TableBuilt) {
        buildSliceTables(crc16Tables, 0xA001u);
        crc16TableBuilt = true;
    }
}

uint8_t* CRC16::resultBuffer() { return crc16Result; }

void CRC16::reset() { crc = 0xFFFF; }

void CRC16::update(const void* data, uint32_t length)
{
    if (length == 0)
        return;
    crc = crcUpdate(crc16Tables, crc, static_cast<const uint8_t*>(data), length);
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
        buildSliceTables(crc32Tables, 0xEDB88320u);
        crc32TableBuilt = true;
    }
}

uint8_t* CRC32::resultBuffer() { return crc32Result; }

void CRC32::reset() { crc = 0xFFFFFFFF; }

void CRC32::update(const void* data, uint32_t length)
{
    if (length == 0)
        return;
    crc = crcUpdate(crc32Tables, crc, static_cast<const uint8_t*>(data), length);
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
