#pragma once
// The archive layout: the 5-byte header, the two name alphabets, the number
// coder of the directory and the range-coded directory itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "coding/Model.h"
#include "coding/RangeCoder.h"

class Checksum;

// ---------------------------------------------------------------- header

constexpr uint8_t ArchiveSignature[3] = {'K', 'Y', 'T'};
// The start of every volume file after the first.
constexpr uint8_t VolumeSignature[5] = {'K', 'Y', 'T', 0, 0};
constexpr uint32_t ArchiveHeaderSize = 5;
// Format version written into every header (the same value as the
// program-wide ArchiveFormatVersion).
constexpr uint16_t ArchiveHeaderVersion = 969;
constexpr uint32_t CipherHidden = 7;

struct ArchiveHeader {
    bool multiVolume = false;
    uint16_t version = ArchiveHeaderVersion;   // 12 bits
    uint8_t cipher = 0;                        // 0..7
};

// Header bytes: signature, then the big-endian word
// multi-volume << 15 | version << 3 | cipher.
void EncodeArchiveHeader(const ArchiveHeader& header, uint8_t bytes[ArchiveHeaderSize]);

enum HeaderResult : int {
    HeaderOk = 0,            // version 969
    HeaderNotArchive = 1,    // fewer than 5 bytes or no signature
    HeaderInvalid = 2,       // version 0
    HeaderOtherVersion = 3,  // any other version; header is filled in
};
// Parses the first `length` bytes of an archive into `header`.
int DecodeArchiveHeader(const uint8_t* bytes, uint32_t length, ArchiveHeader& header);

// ------------------------------------------------------------- alphabets

enum NameAlphabetKind : int { AlphabetCompact = 0, AlphabetExtended = 1 };
constexpr uint32_t CompactSymbolCount = 69;
constexpr uint32_t ExtendedSymbolCount = 220;
// Longest stored name in symbols; a name of this many symbols or more is
// cut to it and stored without its closing 0.
constexpr uint32_t MaxNameSymbols = 512;

// Maps name characters to directory symbols and back. Symbol 0 ends a name.
class NameAlphabet {
public:
    explicit NameAlphabet(int alphabet);

    int kind() const { return alphabet; }
    uint32_t symbolCount() const { return symbols; }

    // Replaces `out` with the symbols of `name` (no closing 0). True when
    // some character had no symbol of its own and took the symbol of '_'.
    bool toSymbols(std::string_view name, std::vector<uint8_t>& out) const;
    // Characters of a symbol string; symbols outside the alphabet give '_'.
    std::string toText(const uint8_t* symbolString, size_t length) const;

    // Case options: upper-case letters take (and decode as) their lower-case
    // letter, or the reverse.
    void foldToLower();
    void foldToUpper();
    // Every character of the decoding table outside the compact alphabet
    // decodes as '_'.
    void restrictToCompact();
    // True when `name` holds a character outside the compact alphabet
    // ('\' counts as compact: it is stored as '/').
    static bool hasNonCompact(std::string_view name);

private:
    int alphabet;
    uint32_t symbols;
    uint8_t underscoreSymbol;
    uint8_t encodeTable[256];    // character -> symbol
    uint8_t decodeTable[256];    // symbol -> character
};

// ---------------------------------------------------------- number coder

// Codes a sequence of 32-bit (or, wide, 64-bit) values through one adaptive
// model, as a difference from the previous value when that has been cheaper
// on average.
class NumberCoder {
public:
    NumberCoder(bool isWide, EntropyCoder* rangeCoder);

    void encode(uint32_t low, uint32_t high = 0);
    uint64_t decode();

    uint32_t error = 0;
    uint32_t previous = 0;
    uint32_t deltaAverage = 0;
    uint32_t valueAverage = 0;
    int wide;
    EntropyCoder* coder;
    AdaptiveModel model;

private:
    void update(uint32_t x);
};

// ------------------------------------------------------------- directory

constexpr uint32_t MaxDirectoryEntries = 4294901760u;

struct DirectoryEntry {
    std::string name;          // stored name, '/' separators
    uint8_t attributes = 0;    // bit 0 read-only, 1 hidden, 2 system
    uint32_t time = 0;         // DOS date-time, local standard time
    uint64_t size = 0;
};

// What the writer had to change in the names.
struct DirectoryWriteReport {
    bool charactersLost = false;   // some character was stored as '_'
    bool namesCut = false;         // some name was cut at 512 symbols
};

// Items coded before the entries (the range coder is already started).
struct DirectoryStart {
    int32_t headerChecksum = 0;    // 0..7
    int32_t dataChecksum = 0;      // 0..7
    int nameAlphabet = AlphabetCompact;
};
void EncodeDirectoryStart(EntropyCoder& coder, const DirectoryStart& start);
void DecodeDirectoryStart(EntropyCoder& coder, DirectoryStart& start);

// Items coded after the entries and the directory checksum.
struct DirectoryEnd {
    uint32_t blockSizeCode = 0;    // 0..62
    uint32_t method = 0;           // 0..2
};
void EncodeDirectoryEnd(EntropyCoder& coder, const DirectoryEnd& end);
void DecodeDirectoryEnd(EntropyCoder& coder, DirectoryEnd& end);

enum DirectoryResult : int {
    DirectoryOk = 0,
    DirectoryBadCount = 1,         // writer: no entries or more than 4294901760
    DirectoryOutOfMemory = 2,
    DirectoryDamaged = 3,          // coder error flag or stream status
    DirectoryChecksumMismatch = 4,
};

// Codes the entry count, the entries and the directory checksum. The
// checksum object (null for kind none) is reset here and fed the checksum
// bytes; its kind must be the header checksum kind coded before.
int WriteDirectory(EntropyCoder& coder, const NameAlphabet& alphabet,
                   const std::vector<DirectoryEntry>& entries, Checksum* headerChecksum,
                   DirectoryWriteReport* report = nullptr);

// Decodes what WriteDirectory wrote into `entries`. Stops at the first sign
// of damage (coder error flag, stream status); `maxEntries` caps the count a
// damaged archive can make us allocate for (pass the number the remaining
// archive bytes can hold, see MaxEntriesForBytes).
int ReadDirectoryEntries(EntropyCoder& coder, const NameAlphabet& alphabet,
                         Checksum* headerChecksum, std::vector<DirectoryEntry>& entries,
                         uint64_t maxEntries = MaxDirectoryEntries);

// Every entry costs at least two coded bits (one each for time and size), so
// `bytes` of archive hold at most this many entries.
uint64_t MaxEntriesForBytes(uint64_t bytes);
