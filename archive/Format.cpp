/*
 * Converts archive headers, file names and directory entries to bytes or range-coded symbols and
 * back. WriteDirectory codes the entry count, then for each entry its name through a NameAlphabet,
 * its attributes, time and size, and last an optional checksum; ReadDirectoryEntries repeats these
 * steps in the same order. The models adapt with each value coded, so writer and reader must start
 * from the same settings and make matching calls, or everything after the first difference decodes
 * wrongly. The two directory start items on checksums and the alphabet bit tell a reader which
 * checksum object and alphabet to pass in.
 */
#include "archive/Format.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/Checksum.h"

// ---------------------------------------------------------------- header

void EncodeArchiveHeader(const ArchiveHeader& header, uint8_t bytes[ArchiveHeaderSize]) {
    // Version 969 with cipher 0 in a single volume gives 969 << 3 = 0x1E48, so bytes 3 and 4 are
    // 0x1E and 0x48; the multi-volume flag turns 0x1E into 0x9E. The masks keep an oversized
    // version or cipher from spilling into its neighbour's bits.
    const uint32_t word = (header.multiVolume ? 0x8000u : 0u) |
                          (static_cast<uint32_t>(header.version & 0xFFF) << 3) |
                          (header.cipher & 7u);
    bytes[0] = ArchiveSignature[0];
    bytes[1] = ArchiveSignature[1];
    bytes[2] = ArchiveSignature[2];
    bytes[3] = static_cast<uint8_t>(word >> 8);
    bytes[4] = static_cast<uint8_t>(word);
}

int DecodeArchiveHeader(const uint8_t* bytes, uint32_t length, ArchiveHeader& header) {
    // The pointer and length are tested before the comparison, so a short buffer is never read
    // past its end. On this return the caller's header is left as it was.
    if (bytes == nullptr || length < ArchiveHeaderSize ||
        std::memcmp(bytes, ArchiveSignature, sizeof ArchiveSignature) != 0) {
        return HeaderNotArchive;
    }
    const uint32_t word = static_cast<uint32_t>(bytes[3]) << 8 | bytes[4];
    header.multiVolume = (word & 0x8000u) != 0;
    header.version = static_cast<uint16_t>((word >> 3) & 0xFFF);
    header.cipher = static_cast<uint8_t>(word & 7u);
    // VolumeSignature has two zero bytes after the letters, so a later volume passed in here ends
    // up as version 0 and is reported as invalid, not as another version.
    if (header.version == 0) return HeaderInvalid;
    return header.version == ArchiveHeaderVersion ? HeaderOk : HeaderOtherVersion;
}

// ------------------------------------------------------------- alphabets

namespace {

// Characters of the compact alphabet in symbol order, symbol 1 first.
constexpr char CompactCharacters[] =
    "- /.~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
// The sizeof counts the closing 0 of the literal, and symbol 0 has no character, hence a
// subtraction on each side: 68 characters fill symbols 1 to 68.
static_assert(sizeof CompactCharacters - 1 == CompactSymbolCount - 1);

// Of the 224 values from 32 to 255 these six get no symbol in the loop, leaving 218 for symbols 1
// to 218. '_' then takes 219, the last one, and '\' later shares the symbol of '/'.
bool isExtendedExcluded(uint32_t c) {
    return c == '"' || c == '*' || c == ':' || c == '?' || c == '\\' || c == '_';
}

bool isCompactCharacter(uint8_t c) {
    return c != 0 && std::memchr(CompactCharacters, c, sizeof CompactCharacters - 1) != nullptr;
}

}  // namespace

// Any kind other than AlphabetExtended gives the compact alphabet.
NameAlphabet::NameAlphabet(int kindValue)
    : alphabet(kindValue == AlphabetExtended ? AlphabetExtended : AlphabetCompact) {
    // Symbols outside the alphabet, 0 included, decode as '_'.
    std::memset(decodeTable, '_', sizeof decodeTable);
    if (alphabet == AlphabetCompact) {
        symbols = CompactSymbolCount;
        underscoreSymbol = static_cast<uint8_t>(CompactSymbolCount - 1);
        // Every character starts out with the symbol of '_' and the loop overwrites those that
        // have their own. toSymbols relies on this default to notice lost characters.
        std::memset(encodeTable, underscoreSymbol, sizeof encodeTable);
        for (uint32_t s = 1; s < CompactSymbolCount; ++s) {
            const uint8_t c = static_cast<uint8_t>(CompactCharacters[s - 1]);
            encodeTable[c] = static_cast<uint8_t>(s);
            decodeTable[s] = c;
        }
    } else {
        symbols = ExtendedSymbolCount;
        underscoreSymbol = static_cast<uint8_t>(ExtendedSymbolCount - 1);
        std::memset(encodeTable, underscoreSymbol, sizeof encodeTable);
        uint32_t s = 1;
        for (uint32_t c = 32; c < 256; ++c) {
            // Skipped characters use up no symbol: ' ' is 1, '!' is 2, '"' is skipped and '#' is
            // 3. Changing the excluded set would renumber all later symbols and the meaning of
            // stored names.
            if (isExtendedExcluded(c)) continue;
            encodeTable[c] = static_cast<uint8_t>(s);
            decodeTable[s] = static_cast<uint8_t>(c);
            ++s;
        }
        decodeTable[underscoreSymbol] = '_';
    }
    // Must follow the filling of the table, since it copies the finished entry of '/'. Decoding is
    // untouched, so a '\' comes back as '/'.
    encodeTable['\\'] = encodeTable['/'];
}

// No table entry is 0, so even a 0 byte inside a name becomes the symbol of '_' and cannot end the
// name early. A real '_' is not counted as lost.
bool NameAlphabet::toSymbols(std::string_view name, std::vector<uint8_t>& out) const {
    out.resize(name.size());
    bool lost = false;
    for (size_t i = 0; i < name.size(); ++i) {
        const uint8_t c = static_cast<uint8_t>(name[i]);
        const uint8_t s = encodeTable[c];
        if (s == underscoreSymbol && c != '_') lost = true;
        out[i] = s;
    }
    return lost;
}

// The decoding table has 256 entries, so every possible symbol byte is a valid index.
std::string NameAlphabet::toText(const uint8_t* symbolString, size_t length) const {
    std::string text(length, '_');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(decodeTable[symbolString[i]]);
    return text;
}

void NameAlphabet::foldToLower() {
    for (uint32_t c = 'A'; c <= 'Z'; ++c) {
        const uint8_t lower = static_cast<uint8_t>(c - 'A' + 'a');
        // The old symbol of the capital must be redirected before its encoding entry is replaced.
        // In the compact alphabet 'A' is 42 and 'a' is 16: symbol 42 first decodes as 'a', then
        // 'A' encodes as 16. In the other order symbol 42 would go on decoding as 'A'.
        decodeTable[encodeTable[c]] = lower;
        encodeTable[c] = encodeTable[lower];
    }
}

void NameAlphabet::foldToUpper() {
    for (uint32_t c = 'a'; c <= 'z'; ++c) {
        const uint8_t upper = static_cast<uint8_t>(c - 'a' + 'A');
        decodeTable[encodeTable[c]] = upper;
        encodeTable[c] = encodeTable[upper];
    }
}

// Changes decoding only; names are still encoded with the full alphabet. Applied after a case
// fold, it judges the folded characters.
void NameAlphabet::restrictToCompact() {
    for (uint32_t s = 1; s < symbols; ++s) {
        if (!isCompactCharacter(decodeTable[s])) decodeTable[s] = '_';
    }
}

bool NameAlphabet::hasNonCompact(std::string_view name) {
    for (const char ch : name) {
        const uint8_t c = static_cast<uint8_t>(ch);
        if (c != '\\' && !isCompactCharacter(c)) return true;
    }
    return false;
}

// ---------------------------------------------------------- number coder

namespace {

constexpr uint32_t WideEscapeSymbol = 32;

// Maps small differences of either sign to small numbers: 0, -1, 1, -2 become 0, 1, 2, 3. The
// unsigned arithmetic wraps, so even a difference of 0x80000000 has a code, 0xFFFFFFFF.
uint32_t zigzag(uint32_t difference) {
    const int32_t d = static_cast<int32_t>(difference);
    return d >= 0 ? difference * 2u : (0u - difference) * 2u - 1u;
}

uint32_t unzigzag(uint32_t v) {
    // For v = 3 this gives 0 - (1 + 1), which is -2 modulo 2^32.
    return (v & 1u) == 0 ? v / 2u : 0u - (v / 2u + 1u);
}

}  // namespace

// The wide form has one symbol more, the escape that announces a value above 32 bits. A
// constructor returns nothing, so the result of setSize is kept in `error`, which callers must
// test before coding.
NumberCoder::NumberCoder(bool isWide, EntropyCoder* rangeCoder)
    : wide(isWide ? 1 : 0), coder(rangeCoder), model(rangeCoder, 0) {
    error = static_cast<uint32_t>(model.setSize(wide ? 33 : 32));
    model.setLimits(1, 16384, 16384);
}

void NumberCoder::update(uint32_t x) {
    // Both averages are updated whichever form was coded, so encoder and decoder reach the same
    // choice for the next value. Coding 1000 first leaves valueAverage 500 and deltaAverage 1000,
    // so 1002 goes out as itself; the averages are then 626 and 252, and 1004 goes out as the
    // difference code 4.
    const uint32_t z = zigzag(x - previous);
    previous = x;
    valueAverage = valueAverage / 4 + x / 2;
    deltaAverage = deltaAverage / 4 + z / 2;
}

void NumberCoder::encode(uint32_t low, uint32_t high) {
    // Values of 2^32 and more bypass the prediction: `previous` and the averages stay as they
    // were, and decode leaves them alone too. A size of 5 GiB is sent as the escape, high word 1
    // and low word 0x40000000. The narrow form ignores the high word.
    if (wide && high != 0) {
        model.encode(WideEscapeSymbol);
        encodeClassed(*coder, high, 32);
        encodeWord32(*coder, low);
        return;
    }
    const uint32_t v = deltaAverage < valueAverage ? zigzag(low - previous) : low;
    encodeNumber(model, v);
    update(low);
}

uint64_t NumberCoder::decode() {
    const uint32_t symbol = model.decode();
    if (wide && symbol == WideEscapeSymbol) {
        const uint64_t high = decodeClassed(*coder, 32);
        const uint64_t low = decodeWord32(*coder);
        return high << 32 | low;
    }
    // Damaged input in the narrow form can still yield symbol 32 only if the
    // model had 33 symbols; the classes stop at 31.
    const uint32_t v = decodeNumberTail(model, std::min<uint32_t>(symbol, 31));
    // The form is chosen from the averages before update changes them, just as in encode.
    // Additions wrap modulo 2^32, undoing the wrapped subtraction.
    const uint32_t x = deltaAverage < valueAverage ? previous + unzigzag(v) : v;
    update(x);
    return x;
}

// ------------------------------------------------------------- directory

namespace {

constexpr uint32_t AttributeSymbols = 8;

// Writing the bytes by shifts makes the checksum input the same on machines of either byte order.
void putLittleEndian32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

// The checksum input of one entry after its name: attribute byte, time,
// size low and high words, all little-endian.
void feedEntryFields(Checksum& checksum, uint8_t attributes, uint32_t time, uint64_t size) {
    uint8_t fields[13];
    fields[0] = attributes;
    putLittleEndian32(fields + 1, time);
    putLittleEndian32(fields + 5, static_cast<uint32_t>(size));
    putLittleEndian32(fields + 9, static_cast<uint32_t>(size >> 32));
    checksum.update(fields, sizeof fields);
}

void feedEntryCount(Checksum& checksum, uint32_t count) {
    uint8_t bytes[4];
    putLittleEndian32(bytes, count);
    checksum.update(bytes, sizeof bytes);
}

// The models of the directory, set up alike on both sides.
struct DirectoryModels {
    AdaptiveModel names;
    AdaptiveModel attributes;
    NumberCoder times;
    NumberCoder sizes;

    DirectoryModels(EntropyCoder& coder, const NameAlphabet& alphabet)
        : names(&coder, alphabet.symbolCount()),
          attributes(&coder, AttributeSymbols),
          times(false, &coder),
          sizes(true, &coder) {
        // These limits and the head start for attribute value 0 are part of the format in effect:
        // a change here makes existing directories unreadable.
        names.setLimits(1, 16384, 16384);
        attributes.setLimits(1, 512, 1024);
        attributes.increase(0, 32);
    }
};

// The stream pointer may be null, in which case only the coder's own flag counts.
bool damaged(EntropyCoder& coder) {
    return coder.errorFlag != 0 || (coder.stream != nullptr && coder.stream->status() != 0);
}

}  // namespace

void EncodeDirectoryStart(EntropyCoder& coder, const DirectoryStart& start) {
    encodeUniform(coder, static_cast<uint32_t>(start.headerChecksum) & 7u, 8);
    encodeUniform(coder, static_cast<uint32_t>(start.dataChecksum) & 7u, 8);
    encodeBit(coder, start.nameAlphabet == AlphabetExtended ? 1u : 0u);
}

void DecodeDirectoryStart(EntropyCoder& coder, DirectoryStart& start) {
    start.headerChecksum = static_cast<int32_t>(decodeUniform(coder, 8));
    start.dataChecksum = static_cast<int32_t>(decodeUniform(coder, 8));
    start.nameAlphabet = decodeBit(coder) != 0 ? AlphabetExtended : AlphabetCompact;
}

void EncodeDirectoryEnd(EntropyCoder& coder, const DirectoryEnd& end) {
    // Values beyond the range are stored as its largest member, for example method 5 as 2, because
    // a uniform code over n values has no place for n or more.
    encodeUniform(coder, std::min<uint32_t>(end.blockSizeCode, 62), 63);
    encodeUniform(coder, std::min<uint32_t>(end.method, 2), 3);
}

void DecodeDirectoryEnd(EntropyCoder& coder, DirectoryEnd& end) {
    end.blockSizeCode = decodeUniform(coder, 63);
    end.method = decodeUniform(coder, 3);
}

uint64_t MaxEntriesForBytes(uint64_t bytes) {
    // Four entries per byte follow from two bits each, with four more as slack: 10 bytes allow 44.
    // The test comes first so the product cannot overflow; the largest count below it, 1073725439
    // bytes, gives exactly MaxDirectoryEntries.
    if (bytes >= MaxDirectoryEntries / 4) return MaxDirectoryEntries;
    return bytes * 4 + 4;
}

int WriteDirectory(EntropyCoder& coder, const NameAlphabet& alphabet,
                   const std::vector<DirectoryEntry>& entries, Checksum* headerChecksum,
                   DirectoryWriteReport* report) {
    if (entries.empty() || entries.size() > MaxDirectoryEntries) return DirectoryBadCount;
    const uint32_t count = static_cast<uint32_t>(entries.size());
    DirectoryWriteReport seen;
    try {
        // Zero entries are refused above, so the count less one is coded and the range 1 to
        // MaxDirectoryEntries fits a code for values below that maximum.
        encodeBelow(coder, count - 1, MaxDirectoryEntries);
        DirectoryModels models(coder, alphabet);
        if (models.times.error != 0 || models.sizes.error != 0) return DirectoryOutOfMemory;
        if (headerChecksum != nullptr) {
            headerChecksum->reset();
            feedEntryCount(*headerChecksum, count);
        }
        std::vector<uint8_t> symbols;
        symbols.reserve(MaxNameSymbols + 1);
        for (const DirectoryEntry& entry : entries) {
            if (alphabet.toSymbols(entry.name, symbols)) seen.charactersLost = true;
            // A name of 511 symbols is followed by a 0; one of exactly 512 is complete but has no
            // 0, since the reader stops at that length. Only longer names, such as one of 600,
            // count as cut in the report.
            const bool cut = symbols.size() >= MaxNameSymbols;
            if (cut) {
                seen.namesCut = seen.namesCut || symbols.size() > MaxNameSymbols;
                symbols.resize(MaxNameSymbols);
            }
            for (const uint8_t s : symbols) models.names.encode(s);
            if (!cut) models.names.encode(0);
            models.attributes.encode(entry.attributes & 7u);
            models.times.encode(entry.time);
            models.sizes.encode(static_cast<uint32_t>(entry.size),
                                static_cast<uint32_t>(entry.size >> 32));
            if (headerChecksum != nullptr) {
                // The checksum covers the symbols as stored, after any cut and without the closing
                // 0. The reader can therefore check it even if its alphabet folds case or replaces
                // characters in the text.
                headerChecksum->update(symbols.data(), static_cast<uint32_t>(symbols.size()));
                feedEntryFields(*headerChecksum, entry.attributes & 7u, entry.time, entry.size);
            }
        }
        if (headerChecksum != nullptr) {
            const int32_t length = headerChecksum->size();
            const uint8_t* result = headerChecksum->result();
            encodeBits(coder, result, static_cast<uint32_t>(length) * 8u);
        }
    } catch (const std::bad_alloc&) {
        return DirectoryOutOfMemory;
    } catch (int) {
        return DirectoryOutOfMemory;
    }
    // The caller's report is written only on success.
    if (report != nullptr) *report = seen;
    return DirectoryOk;
}

int ReadDirectoryEntries(EntropyCoder& coder, const NameAlphabet& alphabet,
                         Checksum* headerChecksum, std::vector<DirectoryEntry>& entries,
                         uint64_t maxEntries) {
    // Earlier contents are dropped at once. After damage or a checksum mismatch the entries
    // decoded so far stay in the vector; after a memory failure it is empty.
    entries.clear();
    try {
        // Widened before adding 1, so the sum cannot wrap to 0.
        const uint64_t count = static_cast<uint64_t>(decodeBelow(coder, MaxDirectoryEntries)) + 1;
        if (damaged(coder)) return DirectoryDamaged;
        if (count > MaxDirectoryEntries || count > maxEntries) return DirectoryDamaged;
        // A forged count must not make us reserve more than a few entries
        // ahead of what has really been decoded.
        entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, 65536)));
        DirectoryModels models(coder, alphabet);
        if (models.times.error != 0 || models.sizes.error != 0) return DirectoryOutOfMemory;
        if (headerChecksum != nullptr) {
            headerChecksum->reset();
            feedEntryCount(*headerChecksum, static_cast<uint32_t>(count));
        }
        GroupedDecoder names(models.names);
        uint8_t symbols[MaxNameSymbols];
        for (uint64_t i = 0; i < count; ++i) {
            // This call has to consume the closing 0 of a shorter name and expect none after 512
            // symbols, or the attribute decoded next would be out of step.
            const uint32_t length = names.decodeString(symbols, MaxNameSymbols);
            DirectoryEntry& entry = entries.emplace_back();
            entry.name = alphabet.toText(symbols, length);
            entry.attributes = static_cast<uint8_t>(models.attributes.decode());
            entry.time = static_cast<uint32_t>(models.times.decode());
            entry.size = models.sizes.decode();
            if (headerChecksum != nullptr) {
                headerChecksum->update(symbols, length);
                feedEntryFields(*headerChecksum, entry.attributes, entry.time, entry.size);
            }
            // Tested after each entry, so a broken stream ends the loop early instead of running
            // through a count that may be in the billions.
            if (damaged(coder)) return DirectoryDamaged;
        }
        if (headerChecksum != nullptr) {
            const uint32_t length = static_cast<uint32_t>(headerChecksum->size());
            uint8_t stored[64] = {};
            // Checksums of up to 64 bytes fit the buffer; a longer one is refused before
            // decodeBits could write past it.
            if (length > sizeof stored) return DirectoryDamaged;
            decodeBits(coder, stored, length * 8u);
            const uint8_t* computed = headerChecksum->result();
            // Damage is tested before the comparison, so a stream that ran out is reported as
            // damaged and not as a mismatch.
            if (damaged(coder)) return DirectoryDamaged;
            if (std::memcmp(stored, computed, length) != 0) return DirectoryChecksumMismatch;
        }
    } catch (const std::bad_alloc&) {
        entries.clear();
        return DirectoryOutOfMemory;
    } catch (int) {
        entries.clear();
        return DirectoryOutOfMemory;
    }
    return damaged(coder) ? DirectoryDamaged : DirectoryOk;
}
