// The directory reader: the input is what follows the 5-byte header of an
// unencrypted archive (directory start, entries, checksum, directory end).
// A directory that decodes whole must survive being written and read again.
#include <memory>
#include <vector>

#include "archive/Format.h"
#include "crypto/Checksum.h"
#include "fuzz/entries/FuzzEntries.h"
#include "fuzz/entries/FuzzSupport.h"
#include "stream/MemIO.h"
#include "stream/VectorPipe.h"

namespace fuzz {

namespace {

struct Directory {
    int result = DirectoryDamaged;
    DirectoryStart start;
    std::vector<DirectoryEntry> entries;
    DirectoryEnd end;
};

Directory readDirectory(const uint8_t* data, size_t size, bool restrict) {
    Directory d;
    MemIO input(0);
    input.attach(data, size);
    RangeCoder coder;
    coder.startDecoding(input);
    DecodeDirectoryStart(coder, d.start);
    FUZZ_CHECK(d.start.headerChecksum >= 0 && d.start.headerChecksum < ChecksumKindCount);
    FUZZ_CHECK(d.start.dataChecksum >= 0 && d.start.dataChecksum < ChecksumKindCount);
    NameAlphabet alphabet(d.start.nameAlphabet);
    if (restrict && d.start.nameAlphabet == AlphabetExtended) alphabet.restrictToCompact();
    std::unique_ptr<Checksum> sum(createChecksum(d.start.headerChecksum));
    d.result = ReadDirectoryEntries(coder, alphabet, sum.get(), d.entries, MaxEntriesForBytes(size + 5));
    if (d.result != DirectoryOk) return d;
    FUZZ_CHECK(!d.entries.empty() && d.entries.size() <= MaxEntriesForBytes(size + 5));
    DecodeDirectoryEnd(coder, d.end);
    FUZZ_CHECK(d.end.blockSizeCode <= 62 && d.end.method <= 2);
    if (coder.errorFlag != 0 || input.status() != 0) d.result = DirectoryDamaged;
    return d;
}

}  // namespace

int directoryEntry(const uint8_t* data, size_t size) {
    uint8_t header[ArchiveHeaderSize];
    EncodeArchiveHeader(ArchiveHeader{}, header);
    ArchiveHeader parsed;
    FUZZ_CHECK(DecodeArchiveHeader(header, ArchiveHeaderSize, parsed) == HeaderOk);
    // The header parser on the input's first bytes too.
    DecodeArchiveHeader(data, static_cast<uint32_t>(size < ArchiveHeaderSize ? size : ArchiveHeaderSize), parsed);

    Directory d = readDirectory(data, size, false);
    readDirectory(data, size, true);
    if (d.result != DirectoryOk) return 0;

    // Write what was read and read it back: encoder and decoder must agree.
    VectorPipe out;
    RangeCoder coder;
    coder.startEncoding(out);
    EncodeDirectoryStart(coder, d.start);
    NameAlphabet alphabet(d.start.nameAlphabet);
    std::unique_ptr<Checksum> sum(createChecksum(d.start.headerChecksum));
    FUZZ_CHECK(WriteDirectory(coder, alphabet, d.entries, sum.get()) == DirectoryOk);
    EncodeDirectoryEnd(coder, d.end);
    coder.flush();
    Directory again = readDirectory(out.bytes.data(), out.bytes.size(), false);
    FUZZ_CHECK(again.result == DirectoryOk);
    FUZZ_CHECK(again.entries.size() == d.entries.size());
    for (size_t i = 0; i < d.entries.size(); ++i) {
        FUZZ_CHECK(again.entries[i].name == d.entries[i].name);
        FUZZ_CHECK(again.entries[i].attributes == d.entries[i].attributes);
        FUZZ_CHECK(again.entries[i].time == d.entries[i].time);
        FUZZ_CHECK(again.entries[i].size == d.entries[i].size);
    }
    FUZZ_CHECK(again.end.blockSizeCode == d.end.blockSizeCode && again.end.method == d.end.method);
    return 0;
}

}  // namespace fuzz
