// Archive header, name alphabets, number coder and directory round trips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/Format.h"
#include "crypto/Checksum.h"
#include "stream/MemIO.h"
#include "stream/VectorPipe.h"

namespace {

// The members stand in the order in which they are coded: start items, entries, end items.
struct Directory {
    DirectoryStart start;
    std::vector<DirectoryEntry> entries;
    DirectoryEnd end;
};

// The caller owns the new object, so each encoding or decoding run works with a checksum state of
// its own.
std::unique_ptr<Checksum> checksumOf(int32_t kind) {
    return std::unique_ptr<Checksum>(createChecksum(kind));
}

// Codes a whole directory as the creator does: start items, entries and
// checksum, end items, flush.
std::vector<uint8_t> encodeDirectory(const Directory& d, DirectoryWriteReport* report = nullptr,
                                     const NameAlphabet* alphabetOverride = nullptr) {
    VectorPipe sink;
    RangeCoder coder;
    // One coder runs through all three parts, so they form a single stream without byte boundaries
    // between them. It is flushed once, after the end items; without that the last bytes would be
    // missing from the sink.
    coder.startEncoding(sink);
    EncodeDirectoryStart(coder, d.start);
    const NameAlphabet alphabet(d.start.nameAlphabet);
    auto checksum = checksumOf(d.start.headerChecksum);
    // EXPECT lets the function go on after a refusal, so a failing writer still yields bytes and
    // the test using them may report further errors.
    EXPECT_EQ(WriteDirectory(coder, alphabetOverride ? *alphabetOverride : alphabet, d.entries,
                             checksum.get(), report),
              DirectoryOk);
    EncodeDirectoryEnd(coder, d.end);
    coder.flush();
    return sink.bytes;
}

struct Decoded {
    int result = -1;
    Directory directory;
    size_t consumed = 0;
    int32_t errorFlag = 0;
};

// Reverses encodeDirectory, with options that change only how symbols turn into names: fold 1
// gives lower case, 2 upper case, and other values leave the case alone. A lower maxEntries lets
// the reader refuse a large entry count early.
Decoded decodeDirectory(const std::vector<uint8_t>& bytes, bool compactOnly = false,
                        int fold = 0, uint64_t maxEntries = MaxDirectoryEntries) {
    Decoded out;
    MemIO input(0);
    input.attach(bytes.data(), bytes.size());
    RangeCoder coder;
    coder.startDecoding(input);
    // The start items have to be read first, because they name the alphabet and the checksum kind
    // needed for the entries.
    DecodeDirectoryStart(coder, out.directory.start);
    NameAlphabet alphabet(out.directory.start.nameAlphabet);
    if (compactOnly) alphabet.restrictToCompact();
    if (fold == 1) alphabet.foldToLower();
    if (fold == 2) alphabet.foldToUpper();
    auto checksum = checksumOf(out.directory.start.headerChecksum);
    out.result = ReadDirectoryEntries(coder, alphabet, checksum.get(), out.directory.entries,
                                      maxEntries);
    // The end items are read only after good entries, since a failed read leaves the coder at no
    // meaningful place. An input that runs out within the end items shows up only in the coder's
    // flag or the input status, so both are checked before the result may stay DirectoryOk.
    if (out.result == DirectoryOk) {
        DecodeDirectoryEnd(coder, out.directory.end);
        if (coder.errorFlag != 0 || input.status() != 0) out.result = DirectoryDamaged;
    }
    // Counted for failed reads too, so the damage tests can check that the cursor never passes the
    // end of the input.
    out.consumed = static_cast<size_t>(input.cursor - input.first);
    out.errorFlag = coder.errorFlag;
    return out;
}

void expectSameEntries(const std::vector<DirectoryEntry>& a, const std::vector<DirectoryEntry>& b) {
    // ASSERT leaves only this helper, not the calling test. It also keeps the loop from indexing
    // past the end of the shorter list.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].name, b[i].name) << i;
        EXPECT_EQ(a[i].attributes, b[i].attributes) << i;
        EXPECT_EQ(a[i].time, b[i].time) << i;
        EXPECT_EQ(a[i].size, b[i].size) << i;
    }
}

// Builds 15 entries whose sizes lie on both sides of the 32-bit border: 4294967295 is the largest
// that fits 32 bits, 4294967296 the first that does not, and ~0 the largest of all. The neighbours
// 123456789 and 123456790 give a small difference between successive sizes.
std::vector<DirectoryEntry> sampleEntries() {
    std::vector<DirectoryEntry> entries;
    const uint64_t sizes[] = {0,           1,           2,           1023,       65536,
                              4294967295u, 4294967296u, 1ull << 40, 17,         4294967296u + 5,
                              ~0ull,       123456789,  123456790,   123456000, 0};
    uint32_t time = 0x5A21'6000;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        DirectoryEntry e;
        // These characters all exist in the compact alphabet, including the blank and '~'. The
        // names therefore come back unchanged with either alphabet, which the round trip relies
        // on.
        e.name = std::string("dir/sub ") + std::to_string(i) + std::string("/file-") + std::to_string(i * 7) + ".tXt~";
        e.attributes = static_cast<uint8_t>(i & 7);
        e.size = sizes[i];
        e.time = time;
        time += i % 3 == 0 ? 2 : 0x10000;   // equal, close and far times
        entries.push_back(e);
    }
    return entries;
}

// ---------------------------------------------------------------- header

TEST(ArchiveHeader, BytesOfTheTwoExamples) {
    // The last two bytes form one big-endian number: the volume flag in the top bit, then the
    // version, then the cipher in the low 3 bits. 969 * 8 = 0x1E48; with the flag and cipher 6 it
    // becomes 0x8000 + 0x1E48 + 6 = 0x9E4E.
    uint8_t bytes[5];
    EncodeArchiveHeader({false, 969, 0}, bytes);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), (std::vector<uint8_t>{'K', 'Y', 'T', 0x1E, 0x48}));
    EncodeArchiveHeader({true, 969, 6}, bytes);
    EXPECT_EQ(bytes[3], 0x9E);
    EXPECT_EQ(bytes[4], 0x4E);

    ArchiveHeader header;
    ASSERT_EQ(DecodeArchiveHeader(bytes, 5, header), HeaderOk);
    EXPECT_TRUE(header.multiVolume);
    EXPECT_EQ(header.version, 969);
    EXPECT_EQ(header.cipher, 6);
}

TEST(ArchiveHeader, RejectsShortForeignAndZeroVersion) {
    ArchiveHeader header;
    const uint8_t good[5] = {'K', 'Y', 'T', 0x1E, 0x4F};
    EXPECT_EQ(DecodeArchiveHeader(good, 4, header), HeaderNotArchive);
    EXPECT_EQ(DecodeArchiveHeader(nullptr, 5, header), HeaderNotArchive);
    const uint8_t foreign[5] = {'K', 'Y', 'X', 0x1E, 0x48};
    EXPECT_EQ(DecodeArchiveHeader(foreign, 5, header), HeaderNotArchive);
    // 0x8007 has the volume flag and cipher 7 set but version 0, which makes the header invalid
    // even though the signature matches.
    const uint8_t zero[5] = {'K', 'Y', 'T', 0x80, 0x07};
    EXPECT_EQ(DecodeArchiveHeader(zero, 5, header), HeaderInvalid);
    uint8_t other[5];
    EncodeArchiveHeader({false, 940, 7}, other);
    // A different version is still decoded into the header, so a caller can tell the user which
    // version the archive has.
    EXPECT_EQ(DecodeArchiveHeader(other, 5, header), HeaderOtherVersion);
    EXPECT_EQ(header.version, 940);
    EXPECT_EQ(header.cipher, 7);
    EXPECT_EQ(DecodeArchiveHeader(good, 5, header), HeaderOk);
    EXPECT_EQ(header.cipher, 7);
}

// ------------------------------------------------------------- alphabets

TEST(NameAlphabet, CompactSymbolTable) {
    const NameAlphabet compact(AlphabetCompact);
    // 68 characters plus symbol 0, which ends a name. The list below checks the edges of each run:
    // digits take 6 to 15, small letters 16 to 41, capitals 42 to 67, and '_' comes last.
    EXPECT_EQ(compact.symbolCount(), 69u);
    std::vector<uint8_t> s;
    EXPECT_FALSE(compact.toSymbols("- /.~09azAZ_", s));
    EXPECT_EQ(s, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 15, 16, 41, 42, 67, 68}));
    EXPECT_EQ(compact.toText(s.data(), s.size()), "- /.~09azAZ_");
}

TEST(NameAlphabet, ExtendedSymbolTable) {
    const NameAlphabet extended(AlphabetExtended);
    // The byte values 32 to 255 are 224; without the six excluded ones 218 remain. With '_' moved
    // to the end as 219 and symbol 0 as the end mark, that makes 220. Since '"' has no symbol, '#'
    // follows '!' directly as 3.
    EXPECT_EQ(extended.symbolCount(), 220u);
    std::vector<uint8_t> s;
    EXPECT_FALSE(extended.toSymbols(" !#_", s));
    EXPECT_EQ(s, (std::vector<uint8_t>{1, 2, 3, 219}));
    // Every byte from 32 up except the six has a symbol of its own, in order.
    std::string all;
    for (int c = 32; c < 256; ++c) {
        // c starts at 32, so strchr cannot match the terminating NUL of the list.
        if (std::strchr("\"*:?\\_", c) == nullptr) all += static_cast<char>(c);
    }
    EXPECT_FALSE(extended.toSymbols(all, s));
    // s still held four symbols from the call above, so this size also shows that toSymbols
    // replaces the old content instead of appending.
    ASSERT_EQ(s.size(), 218u);
    for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i], i + 1);
    EXPECT_EQ(extended.toText(s.data(), s.size()), all);
}

TEST(NameAlphabet, UnmappedCharactersBecomeUnderscore) {
    struct Case {
        int alphabet;
        std::string name;
        std::string back;
        bool lost;
    } cases[] = {
        {AlphabetCompact, "a#b", "a_b", true},
        {AlphabetCompact, "dir\\sub\\x.c", "dir/sub/x.c", false},
        {AlphabetCompact, "caf\xC3\xA9", "caf__", true},
        {AlphabetCompact, "a_b", "a_b", false},
        {AlphabetExtended, "dir\\x", "dir/x", false},
        {AlphabetExtended, "a\"b*c:d?e\tf", "a_b_c_d_e_f", true},
        {AlphabetExtended, "caf\xC3\xA9 #1", "caf\xC3\xA9 #1", false},
        {AlphabetExtended, std::string("nul\0x", 5), "nul_x", true},
    };
    for (const Case& c : cases) {
        const NameAlphabet alphabet(c.alphabet);
        std::vector<uint8_t> s;
        // The return value tells whether a character was replaced by '_'. A backslash turned into
        // '/' does not count as a loss, nor does a real '_'. Replacement goes byte by byte, so the
        // two UTF-8 bytes of an accented letter give two underscores in the compact alphabet.
        EXPECT_EQ(alphabet.toSymbols(c.name, s), c.lost) << c.name;
        EXPECT_EQ(alphabet.toText(s.data(), s.size()), c.back) << c.name;
    }
}

TEST(NameAlphabet, CaseFoldingChangesBothDirections) {
    for (int kind : {AlphabetCompact, AlphabetExtended}) {
        const NameAlphabet plain(kind);
        NameAlphabet lower(kind), upper(kind);
        lower.foldToLower();
        upper.foldToUpper();
        std::vector<uint8_t> s, t;
        // Folding acts on encoding as well: the folded table gives the symbols that the plain one
        // gives for the lower-case name.
        lower.toSymbols("ReadMe.TXT", s);
        plain.toSymbols("readme.txt", t);
        EXPECT_EQ(s, t);
        // Symbols written without folding decode folded.
        plain.toSymbols("ReadMe.TXT", s);
        EXPECT_EQ(lower.toText(s.data(), s.size()), "readme.txt");
        EXPECT_EQ(upper.toText(s.data(), s.size()), "README.TXT");
    }
}

TEST(NameAlphabet, RestrictToCompactAndNonCompactTest) {
    NameAlphabet restricted(AlphabetExtended);
    restricted.restrictToCompact();
    const NameAlphabet extended(AlphabetExtended);
    std::vector<uint8_t> s;
    extended.toSymbols("a#b (1)~.txt", s);
    // The symbols still come from the extended alphabet, and only their meaning changes: '#', '('
    // and ')' read as '_', while '~' and the blank are compact and stay.
    EXPECT_EQ(restricted.toText(s.data(), s.size()), "a_b _1_~.txt");

    // A backslash passes because it is stored as '/'. The colon below is in neither alphabet and
    // still counts as non-compact.
    EXPECT_FALSE(NameAlphabet::hasNonCompact("Dir\\sub/File-1 ~x_y.TXT"));
    EXPECT_TRUE(NameAlphabet::hasNonCompact("a#b"));
    EXPECT_TRUE(NameAlphabet::hasNonCompact("caf\xC3\xA9"));
    EXPECT_TRUE(NameAlphabet::hasNonCompact("a:b"));
    EXPECT_FALSE(NameAlphabet::hasNonCompact(""));
}

// ---------------------------------------------------------- number coder

TEST(NumberCoder, StateFollowsTheAverages) {
    VectorPipe sink;
    RangeCoder coder;
    coder.startEncoding(sink);
    NumberCoder numbers(false, &coder);
    EXPECT_EQ(numbers.error, 0u);
    EXPECT_EQ(numbers.model.size, 32u);
    // The expected numbers fit new average = old / 4 + input / 2, each division rounded down. For
    // the value that is 0 + 100 / 2 = 50, then 50 / 4 + 101 / 2 = 12 + 50 = 62. The difference is
    // zigzag coded first: +100 becomes 200 and gives 100, then +1 becomes 2 and gives 25 + 1 = 26.
    numbers.encode(100);
    EXPECT_EQ(numbers.previous, 100u);
    EXPECT_EQ(numbers.valueAverage, 50u);
    EXPECT_EQ(numbers.deltaAverage, 100u);
    numbers.encode(101);
    EXPECT_EQ(numbers.valueAverage, 62u);
    EXPECT_EQ(numbers.deltaAverage, 26u);
    numbers.encode(99);   // zigzag(-2) = 3
    EXPECT_EQ(numbers.deltaAverage, 26u / 4 + 1);
}

TEST(NumberCoder, WideEscapeLeavesStateAlone) {
    VectorPipe sink;
    RangeCoder coder;
    coder.startEncoding(sink);
    NumberCoder sizes(true, &coder);
    // The wide coder has one symbol more than the narrow one, for the escape to values that need
    // more than 32 bits.
    EXPECT_EQ(sizes.model.size, 33u);
    sizes.encode(5000);
    const uint32_t previous = sizes.previous, delta = sizes.deltaAverage, value = sizes.valueAverage;
    // The second argument is the high half: 256 * 2^32 = 2^40. Such a value must leave the
    // previous value and both averages as they were, and the decoder has to keep to the same rule,
    // or the numbers after it would be decoded from a different state.
    sizes.encode(0, 256);   // 2^40
    EXPECT_EQ(sizes.previous, previous);
    EXPECT_EQ(sizes.deltaAverage, delta);
    EXPECT_EQ(sizes.valueAverage, value);
    sizes.encode(0xFFFFFFFFu, 0);   // narrow: no escape
    EXPECT_EQ(sizes.previous, 0xFFFFFFFFu);
}

TEST(NumberCoder, RandomSequencesRoundTrip) {
    std::mt19937_64 random(7);
    for (int wide = 0; wide < 2; ++wide) {
        std::vector<uint64_t> values;
        for (int i = 0; i < 4000; ++i) {
            // Every 500 values the pattern changes; from the fifth block on the values stay fully
            // random. The generator is called in each round, even where a pattern ignores the
            // number.
            const int shape = i / 500;
            uint64_t v = random();
            if (shape == 0) v &= 0xFF;
            if (shape == 1) v = 1000000 + (v & 15);            // near-constant: delta coding
            if (shape == 2) v = static_cast<uint64_t>(i) * 37;  // ramp
            if (shape == 3) v = v >> (v & 63);
            // The narrow coder carries 32 bits only, so the high half is cleared before the value
            // is kept for comparison.
            if (!wide) v &= 0xFFFFFFFFu;
            values.push_back(v);
        }
        VectorPipe sink;
        RangeCoder encoder;
        encoder.startEncoding(sink);
        NumberCoder out(wide != 0, &encoder);
        for (uint64_t v : values) out.encode(static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32));
        encoder.flush();

        MemIO input(0);
        input.attach(sink.bytes.data(), sink.bytes.size());
        RangeCoder decoder;
        decoder.startDecoding(input);
        NumberCoder in(wide != 0, &decoder);
        // ASSERT stops at the first difference, because both sides adapt with each number and
        // everything after a wrong one would differ too.
        for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(in.decode(), values[i]) << i;
        EXPECT_EQ(decoder.errorFlag, 0);
        EXPECT_EQ(input.status(), 0u);
        // The decoder has to take exactly the bytes that the encoder and its flush wrote, so that
        // data stored behind them would start at the right place.
        EXPECT_EQ(input.remaining(), 0u);
    }
}

// ------------------------------------------------------------- directory

TEST(Directory, RoundTripsWithEveryChecksumKindAndBothAlphabets) {
    for (int32_t kind = 0; kind < 8; ++kind) {
        for (int alphabet : {AlphabetCompact, AlphabetExtended}) {
            Directory d;
            // The data checksum kind always differs from the header kind, so a mix-up of the two
            // fields would be noticed.
            d.start = {kind, (kind + 3) % 8, alphabet};
            d.entries = sampleEntries();
            d.end = {static_cast<uint32_t>(kind * 7), static_cast<uint32_t>(kind % 3)};
            const auto bytes = encodeDirectory(d);
            const Decoded back = decodeDirectory(bytes);
            ASSERT_EQ(back.result, DirectoryOk) << kind << " " << alphabet;
            EXPECT_EQ(back.directory.start.headerChecksum, kind);
            EXPECT_EQ(back.directory.start.dataChecksum, (kind + 3) % 8);
            EXPECT_EQ(back.directory.start.nameAlphabet, alphabet);
            EXPECT_EQ(back.directory.end.blockSizeCode, d.end.blockSizeCode);
            EXPECT_EQ(back.directory.end.method, d.end.method);
            EXPECT_EQ(back.consumed, bytes.size());
            expectSameEntries(back.directory.entries, d.entries);
        }
    }
}

TEST(Directory, ChecksumBytesFollowTheEntries) {
    // With kind none nothing is coded after the entries: the directory
    // differs from the CRC32 one only by the 32 coded checksum bits.
    Directory d;
    d.entries = sampleEntries();
    d.start = {ChecksumNone, 0, AlphabetCompact};
    const size_t plain = encodeDirectory(d).size();
    d.start.headerChecksum = ChecksumSHA256;
    const size_t withSha = encodeDirectory(d).size();
    // A SHA-256 result has 32 bytes, and the sizes compared here are in bytes, so the whole result
    // is stored. One byte of play either way is allowed because a range coded stream does not end
    // on the same fraction of a byte in both cases.
    EXPECT_GE(withSha, plain + 31);
    EXPECT_LE(withSha, plain + 33);
}

TEST(Directory, ChecksumCoversLittleEndianFields) {
    // One entry "a" (compact symbol 16), attributes 5, time 0x01020304,
    // size 0x0000000600000007: the CRC32 is taken over these 18 bytes.
    const uint8_t fed[] = {1, 0, 0, 0, 16, 5, 4, 3, 2, 1, 7, 0, 0, 0, 6, 0, 0, 0};
    // The reference is computed from bytes laid out by hand. The name symbol 16 is followed
    // directly by the attributes, so the closing 0 of the name is not part of the checksum, and
    // the size goes in with its low half first.
    auto reference = checksumOf(ChecksumCRC32);
    reference->reset();
    reference->update(fed, sizeof fed);
    const uint8_t* result = reference->result();
    const std::vector<uint8_t> expected(result, result + 4);

    VectorPipe sink;
    RangeCoder coder;
    coder.startEncoding(sink);
    auto checksum = checksumOf(ChecksumCRC32);
    const std::vector<DirectoryEntry> entries{{"a", 5, 0x01020304, 0x0000000600000007ull}};
    ASSERT_EQ(WriteDirectory(coder, NameAlphabet(AlphabetCompact), entries, checksum.get()), DirectoryOk);
    coder.flush();
    // Re-decode and read the stored checksum bits directly after the entry.
    MemIO input(0);
    input.attach(sink.bytes.data(), sink.bytes.size());
    RangeCoder decoder;
    decoder.startDecoding(input);
    // The count is stored less one, so a single entry reads as 0.
    EXPECT_EQ(decodeBelow(decoder, MaxDirectoryEntries), 0u);
    // The models must be set up as the writer does it, with the same symbol counts, limits and
    // starting weights. An adaptive decoder that starts from other frequencies would misread the
    // symbols.
    AdaptiveModel names(&decoder, 69), attributes(&decoder, 8);
    attributes.setLimits(1, 512, 1024);
    attributes.increase(0, 32);
    NumberCoder times(false, &decoder), sizes(true, &decoder);
    EXPECT_EQ(names.decode(), 16u);
    // Symbol 0 closes a name that is shorter than the limit.
    EXPECT_EQ(names.decode(), 0u);
    EXPECT_EQ(attributes.decode(), 5u);
    EXPECT_EQ(times.decode(), 0x01020304u);
    EXPECT_EQ(sizes.decode(), 0x0000000600000007ull);
    uint8_t stored[4];
    // The stored checksum follows the last entry in the same coded stream, so it can be read only
    // after every field before it has been decoded.
    decodeBits(decoder, stored, 32);
    EXPECT_EQ(std::vector<uint8_t>(stored, stored + 4), expected);
}

TEST(Directory, NamesAtTheSymbolLimit) {
    Directory d;
    d.start = {ChecksumCRC16, 0, AlphabetCompact};
    for (size_t length : {1u, 511u, 512u, 513u, 2000u}) {
        // Lengths just below, at and above the limit of 512 symbols. A full name has no closing 0;
        // a reader that waited for one would take the next field for a symbol and garble the
        // "after" entry.
        d.entries.push_back({std::string(length, 'x'), 0, 0, length});
        d.entries.push_back({"after", 0, 0, 1});   // the reader must stay in step
    }
    DirectoryWriteReport report;
    const Decoded back = decodeDirectory(encodeDirectory(d, &report));
    ASSERT_EQ(back.result, DirectoryOk);
    EXPECT_TRUE(report.namesCut);
    EXPECT_FALSE(report.charactersLost);
    const auto& e = back.directory.entries;
    ASSERT_EQ(e.size(), 10u);
    const size_t stored[] = {1, 511, 512, 512, 512};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(e[2 * i].name, std::string(stored[i], 'x'));
        EXPECT_EQ(e[2 * i + 1].name, "after");
    }

    Directory exact;
    exact.entries = {{std::string(512, 'y'), 0, 0, 0}};
    // report still says namesCut from the first directory, so the writer has to reset it for this
    // check to hold.
    encodeDirectory(exact, &report);
    EXPECT_FALSE(report.namesCut);   // 512 symbols fit; only the closing 0 is left out
}

TEST(Directory, ReaderFoldingAndCompactRestriction) {
    Directory d;
    d.start = {ChecksumCRC32, 0, AlphabetExtended};
    d.entries = {{"Docs\\Read Me#1.TXT", 1, 2, 3}};
    DirectoryWriteReport report;
    const auto bytes = encodeDirectory(d, &report);
    EXPECT_FALSE(report.charactersLost);
    // The checksum is over symbols, so changing the decoding table keeps it valid.
    EXPECT_EQ(decodeDirectory(bytes).directory.entries[0].name, "Docs/Read Me#1.TXT");
    // The reader's table turns '#' into '_' here, while the archive keeps the original symbol.
    // With the compact alphabet further down, the loss happens on writing and is reported.
    EXPECT_EQ(decodeDirectory(bytes, true).directory.entries[0].name, "Docs/Read Me_1.TXT");
    EXPECT_EQ(decodeDirectory(bytes, false, 1).directory.entries[0].name, "docs/read me#1.txt");
    EXPECT_EQ(decodeDirectory(bytes, false, 2).directory.entries[0].name, "DOCS/READ ME#1.TXT");

    d.start.nameAlphabet = AlphabetCompact;
    const Decoded compact = decodeDirectory(encodeDirectory(d, &report));
    EXPECT_TRUE(report.charactersLost);
    ASSERT_EQ(compact.result, DirectoryOk);
    EXPECT_EQ(compact.directory.entries[0].name, "Docs/Read Me_1.TXT");
}

TEST(Directory, AllAttributeValuesAndTimes) {
    Directory d;
    d.start = {ChecksumAdler32, 0, AlphabetCompact};
    const uint32_t times[] = {0, 0x00210000, 0xFF9FBF7D, 0x30A1'2C4B, 0x30A1'2C4C, 0xFFFFFFFF};
    for (uint8_t a = 0; a < 8; ++a) {
        // The sum wraps within 32 bits: 0xFFFFFFFF + 1 gives 0. The times thus jump between both
        // ends of the range, which makes the differences wrap as well.
        for (uint32_t t : times) d.entries.push_back({std::to_string(a) + ".f", a, t + a, a});
    }
    const Decoded back = decodeDirectory(encodeDirectory(d));
    ASSERT_EQ(back.result, DirectoryOk);
    expectSameEntries(back.directory.entries, d.entries);
}

TEST(Directory, OneEntryAndHundredThousand) {
    Directory one;
    one.start = {ChecksumSum32, ChecksumCRC16, AlphabetCompact};
    one.entries = {{"empty", 0, 0x4A21'0000, 0}};
    const Decoded a = decodeDirectory(encodeDirectory(one));
    ASSERT_EQ(a.result, DirectoryOk);
    expectSameEntries(a.directory.entries, one.entries);

    Directory many;
    many.start = {ChecksumCRC32, ChecksumCRC32, AlphabetExtended};
    std::mt19937 random(11);
    many.entries.resize(100000);
    // The names spread over 100 directories of 1000 entries. Random numbers may repeat within one
    // of them; entries are compared by position, so equal names have to survive as separate
    // entries.
    for (size_t i = 0; i < many.entries.size(); ++i) {
        DirectoryEntry& e = many.entries[i];
        e.name = std::string("tree/") + std::to_string(i / 1000) + std::string("/n") + std::to_string(random() % 100000);
        e.attributes = static_cast<uint8_t>(random() % 8);
        e.time = 0x5000'0000 + static_cast<uint32_t>(random() % 100000);
        // About a quarter of the sizes reach up to 44 bits, so wide escapes and small numbers keep
        // alternating in one coder.
        e.size = random() % 4 == 0 ? (uint64_t{random()} << 12) : random() % 70000;
    }
    const auto bytes = encodeDirectory(many);
    const Decoded b = decodeDirectory(bytes);
    ASSERT_EQ(b.result, DirectoryOk);
    EXPECT_EQ(b.consumed, bytes.size());
    expectSameEntries(b.directory.entries, many.entries);
}

TEST(Directory, WriterRefusesAnEmptyDirectory) {
    VectorPipe sink;
    RangeCoder coder;
    coder.startEncoding(sink);
    // As the count is stored less one, zero entries cannot be expressed, and the writer has to
    // refuse before it codes anything.
    EXPECT_EQ(WriteDirectory(coder, NameAlphabet(AlphabetCompact), {}, nullptr), DirectoryBadCount);
    EXPECT_TRUE(sink.bytes.empty());
}

// ---------------------------------------------------------------- damage

TEST(DirectoryDamage, TruncationIsReportedAtEveryLength) {
    // ChecksumNone is the hard case: there is no checksum to disagree, so a cut must be noticed
    // from the input running out alone.
    for (int32_t kind : {ChecksumNone, ChecksumCRC16, ChecksumSHA1}) {
        Directory d;
        d.start = {kind, 0, AlphabetCompact};
        d.entries = sampleEntries();
        const auto bytes = encodeDirectory(d);
        for (size_t length = 0; length < bytes.size(); ++length) {
            const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(length));
            const Decoded back = decodeDirectory(cut);
            EXPECT_NE(back.result, DirectoryOk) << kind << " " << length;
            EXPECT_LE(back.consumed, length);
        }
    }
}

TEST(DirectoryDamage, FlippedBytesAreCaughtByTheChecksum) {
    Directory d;
    d.start = {ChecksumCRC32, 0, AlphabetExtended};
    d.entries = sampleEntries();
    const auto bytes = encodeDirectory(d);
    std::mt19937 random(3);
    int reported = 0;
    // Runs from the second byte to the fifth from the end. The XOR value lies between 1 and 255,
    // so the chosen byte really changes each time.
    for (size_t i = 1; i + 4 < bytes.size(); ++i) {
        for (int trial = 0; trial < 4; ++trial) {
            auto damagedBytes = bytes;
            damagedBytes[i] ^= static_cast<uint8_t>(1 + random() % 255);
            const Decoded back = decodeDirectory(damagedBytes);
            if (back.result != DirectoryOk) {
                ++reported;
                continue;
            }
            // Whatever passes must really be the same directory.
            expectSameEntries(back.directory.entries, d.entries);
        }
    }
    EXPECT_GT(reported, 0);
}

TEST(DirectoryDamage, RandomInputFailsCleanly) {
    std::mt19937 random(5);
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<uint8_t> bytes(1 + random() % 3000);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        const Decoded back = decodeDirectory(bytes);
        // The call passes no tighter cap, so the reader itself has to stop once the input is used
        // up. Entries decoded before a failure are kept in the result, and they have to respect
        // the limits for names and attributes too.
        EXPECT_LE(back.directory.entries.size(), MaxEntriesForBytes(bytes.size()));
        for (const DirectoryEntry& e : back.directory.entries) {
            EXPECT_LE(e.name.size(), MaxNameSymbols);
            EXPECT_LT(e.attributes, 8);
        }
    }
}

TEST(DirectoryDamage, ForgedEntryCountIsCapped) {
    VectorPipe sink;
    RangeCoder coder;
    coder.startEncoding(sink);
    EncodeDirectoryStart(coder, {ChecksumNone, 0, AlphabetCompact});
    // Writes the largest count that can be stored, with no entry behind it. The reader has to give
    // up when the input ends instead of working through or reserving memory for the whole count,
    // which the time limit below checks.
    encodeBelow(coder, MaxDirectoryEntries - 1, MaxDirectoryEntries);   // 4294901760 entries
    coder.flush();
    const auto start = std::chrono::steady_clock::now();
    const Decoded back = decodeDirectory(sink.bytes);
    EXPECT_EQ(back.result, DirectoryDamaged);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // A cap from the archive's size refuses the count before any entry.
    const Decoded capped = decodeDirectory(sink.bytes, false, 0, MaxEntriesForBytes(sink.bytes.size()));
    EXPECT_EQ(capped.result, DirectoryDamaged);
    // The result code is the same as above, so the empty list is what shows that the count itself
    // was refused.
    EXPECT_TRUE(capped.directory.entries.empty());
}

TEST(DirectoryDamage, EntryCapMatchesWhatArchivesCanHold) {
    // The cheapest possible entries: identical, all fields zero.
    Directory d;
    d.start = {ChecksumNone, 0, AlphabetCompact};
    // Equal entries are the cheapest to store, because the adaptive models soon spend only a small
    // part of a bit on a symbol that keeps repeating. If MaxEntriesForBytes were too strict, it
    // would turn away such a valid directory.
    d.entries.assign(50000, DirectoryEntry{"", 0, 0, 0});
    const auto bytes = encodeDirectory(d);
    EXPECT_LE(d.entries.size(), MaxEntriesForBytes(bytes.size()));
    const Decoded back = decodeDirectory(bytes, false, 0, MaxEntriesForBytes(bytes.size()));
    EXPECT_EQ(back.result, DirectoryOk);
}

}  // namespace
