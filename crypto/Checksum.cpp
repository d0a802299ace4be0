#include "crypto/Checksum.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <wmmintrin.h>
#define KYT_CRC_FOLDING 1
#endif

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

uint32_t crcBySlicing(const SliceTables& t, uint32_t crc, const uint8_t* p, uint32_t n)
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

// Folding with carry-less multiplication. The register is a 32-bit
// reflected CRC (CRC16's polynomial 0xA001 is x^16 times its own, so its
// 16-bit register is the low half of the same computation). Four 16-byte
// lanes of the input are carried 64 bytes forward at a time: a lane X, read
// as a polynomial with its first bit highest, is replaced by a value
// congruent to X * x^(8 * distance) modulo the polynomial and added to the
// bytes that distance on. What is left is one lane and fewer than 16 bytes,
// which the table loop finishes from a zero register; the result is the
// table loop's over the whole input.
struct FoldConstants {
    uint64_t by64[2], by48[2], by32[2], by16[2];  // {low lane half, high lane half}
};

constexpr uint64_t reverseBits(uint64_t v, int width)
{
    uint64_t r = 0;
    for (int i = 0; i < width; i++)
        r |= ((v >> i) & 1) << (width - 1 - i);
    return r;
}

// x^exponent modulo the polynomial, as the multiplier's reflected 64-bit
// operand.
constexpr uint64_t powerModulo(uint32_t reflectedPolynomial, uint32_t exponent)
{
    const uint64_t polynomial = (uint64_t{1} << 32) | reverseBits(reflectedPolynomial, 32);
    uint64_t r = 1;
    for (uint32_t i = 0; i < exponent; i++) {
        r <<= 1;
        if (r >> 32)
            r ^= polynomial;
    }
    return reverseBits(r, 64);
}

// The multiplier's product of reflected operands stands for the product of
// the polynomials times x, hence the exponents one short: the lane's first
// half (degrees 64 to 127) moves by x^(64 + 8d), its second by x^(8d).
constexpr FoldConstants foldConstantsFor(uint32_t reflectedPolynomial)
{
    auto pair = [&](uint64_t (&k)[2], uint32_t distance) {
        k[0] = powerModulo(reflectedPolynomial, 63 + 8 * distance);
        k[1] = powerModulo(reflectedPolynomial, 8 * distance - 1);
    };
    FoldConstants c{};
    pair(c.by64, 64);
    pair(c.by48, 48);
    pair(c.by32, 32);
    pair(c.by16, 16);
    return c;
}

constexpr FoldConstants crc16Folding = foldConstantsFor(0xA001u);
constexpr FoldConstants crc32Folding = foldConstantsFor(0xEDB88320u);

// Inputs shorter than this go through the table loop alone.
constexpr uint32_t FoldingMinimum = 64;

#if KYT_CRC_FOLDING
__attribute__((target("pclmul,sse2"))) inline __m128i foldLane(__m128i lane, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i constantsOf(const uint64_t (&k)[2])
{
    return _mm_set_epi64x(static_cast<long long>(k[1]), static_cast<long long>(k[0]));
}

__attribute__((target("pclmul,sse2"))) inline __m128i loadLane(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// n >= FoldingMinimum.
__attribute__((target("pclmul,sse2"))) uint32_t crcByFolding(const SliceTables& t, const FoldConstants& c,
                                                            uint32_t crc, const uint8_t* p, uint32_t n)
{
    __m128i x0 = _mm_xor_si128(loadLane(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = loadLane(p + 16);
    __m128i x2 = loadLane(p + 32);
    __m128i x3 = loadLane(p + 48);
    p += 64;
    n -= 64;
    const __m128i k64 = constantsOf(c.by64);
    while (n >= 64) {
        x0 = _mm_xor_si128(foldLane(x0, k64), loadLane(p));
        x1 = _mm_xor_si128(foldLane(x1, k64), loadLane(p + 16));
        x2 = _mm_xor_si128(foldLane(x2, k64), loadLane(p + 32));
        x3 = _mm_xor_si128(foldLane(x3, k64), loadLane(p + 48));
        p += 64;
        n -= 64;
    }
    const __m128i k16 = constantsOf(c.by16);
    __m128i x = _mm_xor_si128(_mm_xor_si128(foldLane(x0, constantsOf(c.by48)), foldLane(x1, constantsOf(c.by32))),
                              _mm_xor_si128(foldLane(x2, k16), x3));
    while (n >= 16) {
        x = _mm_xor_si128(foldLane(x, k16), loadLane(p));
        p += 16;
        n -= 16;
    }
    alignas(16) uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), x);
    return crcBySlicing(t, crcBySlicing(t, 0, last, 16), p, n);
}

bool foldingAvailable()
{
    static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return available;
}
#else
bool foldingAvailable() { return false; }
#endif

uint32_t crcUpdate(const SliceTables& t, const FoldConstants& c, uint32_t crc, const uint8_t* p, uint32_t n)
{
#if KYT_CRC_FOLDING
    if (n >= FoldingMinimum && foldingAvailable())
        return crcByFolding(t, c, crc, p, n);
#else
    (void)c;
#endif
    return crcBySlicing(t, crc, p, n);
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

// ---- The CRC register methods, for comparing them ----

namespace {

// The class's tables and fold constants; kind is CRC16 or CRC32.
const SliceTables& tablesOf(int32_t kind)
{
    if (kind == ChecksumCRC16) {
        CRC16 build;
        return crc16Tables;
    }
    CRC32 build;
    return crc32Tables;
}

} // namespace

bool crcFoldingAvailable() { return foldingAvailable(); }

uint32_t crcRegisterBySlicing(int32_t kind, uint32_t crc, const void* data, uint32_t length)
{
    return crcBySlicing(tablesOf(kind), crc, static_cast<const uint8_t*>(data), length);
}

uint32_t crcRegisterByFolding(int32_t kind, uint32_t crc, const void* data, uint32_t length)
{
    return crcUpdate(tablesOf(kind), kind == ChecksumCRC16 ? crc16Folding : crc32Folding, crc,
                     static_cast<const uint8_t*>(data), length);
}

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
    crc = crcUpdate(crc16Tables, crc16Folding, crc, static_cast<const uint8_t*>(data), length);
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
    crc = crcUpdate(crc32Tables, crc32Folding, crc, static_cast<const uint8_t*>(data), length);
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
