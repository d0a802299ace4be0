#pragma once
// Checksums over archive data: one abstract interface for the four integer
// checksums below and the three cryptographic hashes of crypto/Hash.h.
#include <cstdint>

// Checksum kinds as stored in archives and chosen with -h.
enum ChecksumKind : int32_t {
    ChecksumNone = 0,
    ChecksumCRC16 = 1,
    ChecksumCRC32 = 2,
    ChecksumAdler32 = 3,
    ChecksumSum32 = 4,
    ChecksumMD5 = 5,
    ChecksumSHA1 = 6,
    ChecksumSHA256 = 7,
};

constexpr int32_t ChecksumKindCount = 8;

// Option letters of the kinds, indexed by kind: "nrcasm12".
extern const char ChecksumLetters[ChecksumKindCount + 1];
// Display names indexed by kind ("none", "CRC16", ...).
extern const char* const ChecksumNames[ChecksumKindCount];

// Name of a kind; "none" for anything outside 0..7.
const char* checksumName(int32_t kind);

class Checksum {
public:
    Checksum() = default;
    Checksum(const Checksum&) = delete;
    Checksum& operator=(const Checksum&) = delete;

    // Virtual operations, in slot order.
    // The class's result area: one per class, shared by all its objects.
    virtual uint8_t* resultBuffer() = 0;
    virtual void reset() = 0;
    virtual void update(const void* data, uint32_t length) = 0;
    virtual int32_t size() = 0;
    // Finishes the computation and stores the result (big-endian for the
    // integer checksums) in the result area, which it returns.
    virtual uint8_t* result() = 0;
    virtual ~Checksum() = default;
};

// New checksum of the given kind, owned by the caller; null for 0 and for
// any kind outside 1..7.
Checksum* createChecksum(int32_t kind);

// The CRC classes' register update (reflected, without the initial and final
// XOR; kind CRC16 or CRC32) by its two methods, so that they can be
// compared: by table slicing, and by carry-less multiplication where the
// processor has it (crcFoldingAvailable()), otherwise by slicing too.
// The classes use folding for inputs of 64 bytes and more where available.
bool crcFoldingAvailable();
uint32_t crcRegisterBySlicing(int32_t kind, uint32_t crc, const void* data, uint32_t length);
uint32_t crcRegisterByFolding(int32_t kind, uint32_t crc, const void* data, uint32_t length);

// CRC-16/USB: polynomial 0x8005 reflected, initial 0xFFFF, final XOR 0xFFFF.
class CRC16 final : public Checksum {
public:
    CRC16();
    uint8_t* resultBuffer() override;
    void reset() override;
    void update(const void* data, uint32_t length) override;
    int32_t size() override { return 2; }
    uint8_t* result() override;

    uint32_t crc = 0xFFFF;
};

// CRC-32 of ISO-HDLC / zlib.
class CRC32 final : public Checksum {
public:
    CRC32();
    uint8_t* resultBuffer() override;
    void reset() override;
    void update(const void* data, uint32_t length) override;
    int32_t size() override { return 4; }
    uint8_t* result() override;

    uint32_t crc = 0xFFFFFFFF;
};

// Adler-32 of RFC 1950.
class Adler32 final : public Checksum {
public:
    uint8_t* resultBuffer() override;
    void reset() override;
    void update(const void* data, uint32_t length) override;
    int32_t size() override { return 4; }
    uint8_t* result() override;

    uint32_t value = 1;   // high 16 bits: sum B, low 16 bits: sum A
};

// Sum over 32-bit little-endian words: a = 1 + sum of words, b = sum of the
// values a had before each word; result byteCount XOR (a + b).
class Sum32 final : public Checksum {
public:
    uint8_t* resultBuffer() override;
    void reset() override;
    void update(const void* data, uint32_t length) override;
    int32_t size() override { return 4; }
    uint8_t* result() override;

    uint32_t a = 1;
    uint32_t b = 0;
    uint32_t byteCount = 0;
    uint32_t pendingCount = 0;
    uint32_t pendingWord = 0;
};
