// The directory reader: the input is what follows the 5-byte header of an
// unencrypted archive (directory start, entries, checksum, directory end).
// A directory that decodes whole must survive being written and read again.
#include <memory>
#include <vector>

#include "archive/Format.h"
#include "crypto/Checksum.h"
#include "fuzz/entries/FuzzEntries.h"
#include "fuzz/entries/FuzzSupport.h"
#include "stream/BufferIO.h"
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

// A buffer of a type of its own, which the directory decoder reads through
// its virtual getByte instead of taking bytes from its buffer.
struct OtherBuffer : BufferIO {
    using BufferIO::BufferIO;
};

enum Source { FromMemory, FromBuffer, FromOtherBuffer };

Directory readDirectory(const uint8_t* data, size_t size, bool restrict, Source source = FromMemory) {
    Directory d;
    auto* memory = new MemIO(0);
    memory->attach(data, size);
    std::unique_ptr<BufferIO> buffer;
    if (source == FromBuffer) buffer = std::make_unique<BufferIO>(4096, memory, 0);
    if (source == FromOtherBuffer) buffer = std::make_unique<OtherBuffer>(4096, memory, 0);
    std::unique_ptr<MemIO> unbuffered(buffer ? nullptr : memory);
    DataPipe& input = buffer ? static_cast<DataPipe&>(*buffer) : *memory;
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
    // Names taken from a BufferIO's buffer decode as through its getByte.
    Directory buffered = readDirectory(data, size, false, FromBuffer);
    Directory otherBuffered = readDirectory(data, size, false, FromOtherBuffer);
    FUZZ_CHECK(buffered.result == otherBuffered.result && buffered.entries.size() == otherBuffered.entries.size());
    FUZZ_CHECK(buffered.end.blockSizeCode == otherBuffered.end.blockSizeCode && buffered.end.method == otherBuffered.end.method);
    for (size_t i = 0; i < buffered.entries.size(); ++i) {
        FUZZ_CHECK(buffered.entries[i].name == otherBuffered.entries[i].name);
        FUZZ_CHECK(buffered.entries[i].size == otherBuffered.entries[i].size);
    }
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
