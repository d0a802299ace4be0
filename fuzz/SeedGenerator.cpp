// Writes the seed corpora of the fuzzers: valid encoded streams made by the
// encoders from pieces of the Canterbury files, each prefixed with the
// parameter bytes its entry expects. Usage: kyt_fuzz_seeds <corpus dir> <seeds dir>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/Settings.h"
#include "archive/Creator.h"
#include "archive/Format.h"
#include "blockcoder/BlockCoder.h"
#include "coding/BitBuffer.h"
#include "coding/RangeCoder.h"
#include "crypto/Checksum.h"
#include "crypto/Cipher.h"
#include "crypto/KeySetup.h"
#include "fuzz/entries/FuzzSupport.h"
#include "models/Segment.h"
#include "stream/CipherIO.h"
#include "stream/VectorPipe.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Both paths are set once by main and made absolute there, because readerSeeds changes the current
// directory.
fs::path corpusDir;
fs::path seedsDir;

// A file that cannot be opened gives an empty vector, not an error.
Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Clamps the range to the file. from is limited first, so the subtraction in the next step cannot
// wrap; a start past the end gives an empty piece.
Bytes corpusPiece(const char* name, size_t from, size_t n) {
    Bytes all = readFile(corpusDir / name);
    from = std::min(from, all.size());
    n = std::min(n, all.size() - from);
    return Bytes(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(from + n));
}

// mt19937 is fully defined by the standard, so a given seed yields the same bytes on each run and
// platform.
Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng() >> 24);
    return v;
}

// Stores prefix and body back to back with no separator, so the prefix must carry its own lengths
// where they vary; part does that.
void writeSeed(const char* target, const std::string& name, const Bytes& prefix, const Bytes& body) {
    fs::create_directories(seedsDir / target);
    std::ofstream out(seedsDir / target / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
    out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

// Puts a 16-bit little-endian length in front: 300 bytes start with 0x2C, 0x01. b must therefore
// stay below 65536 bytes.
Bytes part(const Bytes& b) {
    Bytes out{static_cast<uint8_t>(b.size()), static_cast<uint8_t>(b.size() >> 8)};
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> pieces) {
    Bytes out;
    for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Codes the blocks one after another into a single stream. The copy into the encoder's buffer
// checks nothing, so each block has to fit the capacity chosen here.
Bytes blockStream(int method, int32_t kind, const std::vector<Bytes>& blocks) {
    VectorPipe sink;
    std::unique_ptr<Checksum> digest(createChecksum(kind));
    BlockCoder encoder(BlockCoder::MinCapacity, method, &sink, digest.get());
    encoder.start();
    for (const Bytes& b : blocks) {
        std::copy(b.begin(), b.end(), encoder.blockBuffer());
        uint32_t end = static_cast<uint32_t>(b.size());
        // The list of ends has one entry, the block's full length.
        encoder.encodeBlock(end, std::span<const uint32_t>(&end, 1));
    }
    encoder.finish();
    return sink.bytes;
}

void blockcoderSeeds() {
    struct Case {
        const char* name;
        int method;
        int32_t kind;
        std::vector<Bytes> blocks;
    };
    const Case cases[] = {
        {"text-m0", 0, ChecksumNone, {corpusPiece("alice29.txt", 0, 6000)}},
        {"text-m1-crc32", 1, ChecksumCRC32, {corpusPiece("xargs.1", 0, 4227), corpusPiece("fields.c", 0, 3000)}},
        {"binary-m2", 2, ChecksumNone, {corpusPiece("sum", 0, 8000)}},
        {"table-m1", 1, ChecksumNone, {corpusPiece("kennedy.xls", 4096, 6000)}},
        {"runs-m1-sha1", 1, ChecksumSHA1, {Bytes(5000, 'a'), randomBytes(300, 3)}},
        {"short-m0", 0, ChecksumNone, {Bytes{'x'}, Bytes{'y', 'z'}}},
    };
    for (const Case& c : cases) {
        Bytes stream = blockStream(c.method, c.kind, c.blocks);
        // Parameter byte: the method in the low two bits, 4 as the skip flag, the checksum kind
        // from bit 3 up. Method 1 with kind k gives 1 + 8k.
        writeSeed("blockcoder", c.name, {static_cast<uint8_t>(c.method | c.kind << 3)}, stream);
        // The skip-only reading of the same stream.
        writeSeed("blockcoder", std::string(c.name) + "-skip", {static_cast<uint8_t>(c.method | 4 | c.kind << 3)},
                  stream);
    }
}

void directorySeeds() {
    struct Case {
        const char* name;
        int32_t kind;
        int alphabet;
        std::vector<DirectoryEntry> entries;
    };
    // The cases reach for edges: a value of 1 << 33, which needs more than 32 bits, one of
    // 4000000000, which does not fit a signed 32-bit integer, and a name of 600 characters.
    const Case cases[] = {
        {"one", ChecksumCRC32, AlphabetCompact, {{"alice29.txt", 0, 0x5A2B3C4D, 152089}}},
        {"tree", ChecksumSHA256, AlphabetCompact,
         {{"docs/a.txt", 1, 100, 10}, {"docs/b.txt", 0, 100, 0}, {"docs/sub/c.bin", 6, 200, 1ull << 33}}},
        {"extended-none", ChecksumNone, AlphabetExtended,
         {{"Mixed Case (1).TXT", 2, 7, 5}, {"x", 0, 7, 5}, {"y", 0, 9, 4000000000ull}}},
        {"adler", ChecksumAdler32, AlphabetCompact, {{std::string(600, 'n'), 0, 1, 1}}},
    };
    for (const Case& c : cases) {
        VectorPipe sink;
        RangeCoder coder;
        // Start record, entries and end record go through the same coder and alphabet in this
        // order; sink.bytes is complete only after flush.
        coder.startEncoding(sink);
        EncodeDirectoryStart(coder, DirectoryStart{c.kind, ChecksumCRC32, c.alphabet});
        NameAlphabet alphabet(c.alphabet);
        std::unique_ptr<Checksum> sum(createChecksum(c.kind));
        WriteDirectory(coder, alphabet, c.entries, sum.get());
        EncodeDirectoryEnd(coder, DirectoryEnd{4, 1});
        coder.flush();
        writeSeed("directory", c.name, {}, sink.bytes);
    }
}

void rangecoderSeeds() {
    // Scripts touching every operation; the coded part is random or text.
    for (uint32_t s = 0; s < 3; ++s) {
        Bytes script;
        std::mt19937 rng(s);
        // Each step is three bytes: an operation number 0..12 and two random argument bytes. 120
        // steps cover each operation at least nine times and make a script of 360 bytes.
        for (int i = 0; i < 120; ++i) {
            script.push_back(static_cast<uint8_t>(i % 13));
            script.push_back(static_cast<uint8_t>(rng()));
            script.push_back(static_cast<uint8_t>(rng()));
        }
        Bytes body = s == 0 ? randomBytes(800, 9) : corpusPiece("cp.html", s * 1000, 800);
        writeSeed("rangecoder", "script" + std::to_string(s), concat({{0x10, 0x40, 0x08, 0xFF}, part(script)}), body);
    }
}

void cipherSeeds() {
    const Bytes body = corpusPiece("grammar.lsp", 0, 1000);
    for (int32_t number = 1; number <= 6; ++number) {
        EncryptionHeader header;
        Cipher* cipher = nullptr;
        // A cipher number whose header cannot be made is skipped; the others still get their
        // seeds.
        if (makeEncryptionHeader(fuzz::FuzzPassword, number, header, cipher) != 0) continue;
        auto* sink = new VectorPipe;
        // Salt and check block go straight into the sink, before CipherIO is put in front of it,
        // so they stand unencrypted ahead of the data.
        sink->write(header.salt, 16);
        sink->write(header.checkBlock, 16);
        {
            CipherIO writer(cipher, sink, 1);
            // A fresh copy for each cipher keeps body unchanged for the next one.
            Bytes copy(body);
            writer.write(copy.data(), static_cast<uint32_t>(copy.size()));
            writer.finish();
            Bytes script{0, 1, 3, 200, 0, 17};
            // As stored (cipher number in the parameters) and as hidden (7).
            writeSeed("cipher", "header-" + std::to_string(number),
                      concat({{static_cast<uint8_t>((number - 1) << 1), 255}, part(script)}), sink->bytes);
            // The number is stored minus one from bit 1 up, so 7 becomes 6 << 1. One such seed is
            // enough, made from the stream of cipher 1.
            if (number == 1)
                writeSeed("cipher", "hidden", concat({{static_cast<uint8_t>(6 << 1 | 3 << 4), 7}, part(script)}),
                          sink->bytes);
        }
    }
    // Bit 0 of the first byte is set here and clear in the header seeds above; the body is plain
    // random data without salt or check block.
    writeSeed("cipher", "direct", concat({{1 | 2 << 1, 5}, part(Bytes{0, 2, 9})}), randomBytes(512, 4));
}

// Archives made by the creator from a few small files.
void readerSeeds() {
    // The process number in the name keeps two runs at the same time out of each other's files.
    const fs::path work = fs::temp_directory_path() / ("kyt-fuzz-seeds-" + std::to_string(getpid()));
    fs::create_directories(work / "d" / "sub");
    auto put = [&](const fs::path& p, const Bytes& b) {
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    put(work / "d" / "a.txt", corpusPiece("alice29.txt", 1000, 3000));
    put(work / "d" / "b.c", corpusPiece("fields.c", 0, 1500));
    put(work / "d" / "sub" / "c.bin", corpusPiece("sum", 0, 2000));
    put(work / "d" / "sub" / "empty", {});
    const fs::path before = fs::current_path();
    // The archive name and the added directory "d" are relative, so the creator has to run inside
    // work.
    fs::current_path(work);
    struct Case {
        const char* name;
        int method;
        int cipher;
        uint8_t hide;
        uint8_t headerSum;
        uint8_t dataSum;
    };
    const Case cases[] = {
        {"plain-m1", 1, 0, 0, ChecksumCRC32, ChecksumCRC32},
        {"plain-m0-nosum", 0, 0, 0, ChecksumNone, ChecksumNone},
        {"plain-m2-md5", 2, 0, 0, ChecksumMD5, ChecksumAdler32},
        {"aes", 1, 1, 0, ChecksumCRC32, ChecksumCRC32},
        // A hidden cipher is left out: six key derivations per command make
        // the reader too slow to fuzz (the cipher target covers that path).
    };
    for (const Case& c : cases) {
        Options options;
        options.command = CommandCreate;
        options.method = c.method;
        options.cipher = c.cipher;
        options.hideCipher = c.hide;
        options.headerChecksum = c.headerSum;
        options.dataChecksum = c.dataSum;
        options.recurse = 1;
        options.assumeYes = 1;
        options.blockSizeCode = 0;
        options.archiveName = "seed.KYT";
        options.addFile("d");
        fuzz::SilentUI ui;
        int r;
        {
            KYTArchiver::Encoder creator(ui, options);
            r = creator.run();
        }
        if (r != 0) std::fprintf(stderr, "creating %s failed: %d\n", c.name, r);
        Bytes archive = readFile(work / "seed.KYT");
        writeSeed("reader", c.name, {}, archive);
        // The same archive marked as multi-volume, cut into volumes of 518
        // bytes by the volumes entry.
        if (c.cipher == 0 && archive.size() > 5) {
            // The size test comes before the access to byte 3. The encrypted case gets no volumes
            // seed.
            archive[3] |= 0x80;
            writeSeed("volumes", c.name, {0x20}, archive);
        }
        // Each case starts without an archive of that name, since all of them write to the same
        // one.
        fs::remove(work / "seed.KYT");
    }
    // Leaves work before it is deleted, so the process does not stay in a directory that no longer
    // exists.
    fs::current_path(before);
    fs::remove_all(work);
}

// The first prefix byte selects the filter in its low bits; the history seeds add options above
// them and carry the history as a length-prefixed part.
void filterSeeds() {
    const Bytes table = corpusPiece("kennedy.xls", 2048, 12000);
    const Bytes text = corpusPiece("lcet10.txt", 0, 12000);
    writeSeed("filters", "delta-basic", {0}, table);
    writeSeed("filters", "delta-improved", {1}, table);
    writeSeed("filters", "delta-strongest", {2}, corpusPiece("ptt5", 10000, 10000));
    Bytes repeated = concat({text, text});
    // Two copies of 12000 bytes cut to 14000: the last 2000 bytes repeat the beginning, which
    // gives the filter a long match at a distance of 12000.
    repeated.resize(14000);
    writeSeed("filters", "lzp-bytes", {3, 0x00, 0x80}, repeated);
    writeSeed("filters", "lzp-words", {4, 0x00, 0x80}, repeated);
    // The history equals the body, so matches exist from the first byte; in the next seed the body
    // starts 50 bytes into its history instead.
    writeSeed("filters", "history-words", concat({{5 | 8 | 3 << 4, 0, 0, 0}, part(text)}), text);
    writeSeed("filters", "history-bytes", concat({{6 | 2 << 4, 4, 0, 0}, part(text)}), corpusPiece("lcet10.txt", 50, 9000));
}

// Header bits, side bytes and coded block as the segment encoder makes them
// for one block, so that the decoder starts from sound records.
void encodedSegmentSeed(const char* name, uint32_t method, const Bytes& block, std::vector<uint32_t> ends) {
    BitArray bits;
    Bytes scratch(4 * (size_t{BlockCoder::MinCapacity} + 64));
    Bytes coded(size_t{BlockCoder::MinCapacity} + BlockCoder::BufferSlack);
    Bytes sideRoom(BlockCoder::MinCapacity);
    Segment::Encoder encoder(method, BlockCoder::MinCapacity, bits, scratch.data());
    BitBuffer side(sideRoom.data(), sideRoom.size(), true);
    // The side stream is attached just for this one block and detached again before it is flushed
    // and read.
    encoder.setSideStream(&side);
    uint32_t c = encoder.encodeBlock(block.data(), static_cast<uint32_t>(block.size()), coded.data(), ends,
                                     BlockCoder::MinCapacity);
    encoder.setSideStream(nullptr);
    side.flush();
    // Rounds the bit count up to whole bytes, so 13 bits take 2 bytes.
    Bytes header(bits.data(), bits.data() + (bits.bitCount() + 7) / 8);
    Bytes sideBytes;
    if (side.length() != 0) sideBytes.assign(side.data(), side.data() + side.length());
    coded.resize(c);
    Bytes endBytes;
    // Each end is stored in three bytes, lowest first: 12000 becomes 0xE0, 0x2E, 0x00.
    for (uint32_t e : ends)
        for (int k = 0; k < 3; ++k) endBytes.push_back(static_cast<uint8_t>(e >> (8 * k)));
    // The order is method byte, header bits, side bytes, ends, and then the coded block as the
    // unprefixed rest of the seed.
    writeSeed("segment", name, concat({{static_cast<uint8_t>(method)}, part(header), part(sideBytes), part(endBytes)}),
              coded);
}

void segmentSeeds() {
    encodedSegmentSeed("coded-text-m2", 2, corpusPiece("lcet10.txt", 0, 12000), {5000, 12000});
    encodedSegmentSeed("coded-table-m1", 1, corpusPiece("kennedy.xls", 0, 12000), {12000});
    Bytes tone;
    for (uint32_t i = 0; i < 6000; ++i) {
        // A sine wave as 16-bit little-endian samples; the amplitude of 9000 stays within the
        // signed 16-bit range.
        int32_t v = static_cast<int32_t>(9000 * std::sin(i * 0.04));
        tone.push_back(static_cast<uint8_t>(v));
        tone.push_back(static_cast<uint8_t>(v >> 8));
    }
    // 6000 bytes of the file and 6000 samples of two bytes make 18000, so the last end matches the
    // block length.
    encodedSegmentSeed("coded-binary-m2", 2, concat({corpusPiece("sum", 0, 6000), tone}), {6000, 18000});
    // A raw record list: two segments and the end marker, coded block after.
    const Bytes data = corpusPiece("plrabn12.txt", 0, 3000);
    // Three-byte little-endian ends: 0x0007D0 is 2000 and 0x000BB8 is 3000, the length of data.
    Bytes ends{0xD0, 0x07, 0x00, 0xB8, 0x0B, 0x00};
    writeSeed("segment", "text", concat({{1}, part({}), part({}), part(ends)}), data);
    writeSeed("segment", "binary-twice", concat({{4 | 2}, part({}), part({}), part({})}), corpusPiece("sum", 0, 5000));
}

void blockStageSeeds() {
    Bytes text = corpusPiece("asyoulik.txt", 0, 6000);
    // Three copies of 6000 bytes give the match stage repeats at distances of 6000 and 12000.
    Bytes repeated = concat({text, text, text});
    writeSeed("blockstages", "lzp", {0, 0xFF, 0xFF, 0x03, 0x00, 3}, repeated);
    // 0x70, 0x17 is 6000 in little-endian order, the length of text.
    writeSeed("blockstages", "distance", {1, 0x70, 0x17, 0, 0}, text);
    writeSeed("blockstages", "inverse", {2, 5, 0, 0, 0}, corpusPiece("cp.html", 0, 4000));
    writeSeed("blockstages", "inverse-large", {2 | 4, 0x10, 0x27, 0, 0, 0x20, 0}, corpusPiece("cp.html", 0, 300));
    writeSeed("blockstages", "roundtrip-m2", concat({{3 | 2 << 2 | 2 << 4, 0x00, 0x10, 0, 0}, part({0x00, 0x08})}),
              text);
}

void mediaSeeds() {
    // A smooth 24-bit picture of 64 pixels per row.
    Bytes picture;
    // 40 rows of 192 bytes. Neighbouring pixels differ by 3 and rows by 2 in each channel; the sum
    // reaches 347 in the last corner and wraps modulo 256.
    for (uint32_t y = 0; y < 40; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            for (uint32_t c = 0; c < 3; ++c) picture.push_back(static_cast<uint8_t>(x * 3 + y * 2 + c * 40));
    writeSeed("media", "image", {0, 64, 0}, picture);
    // Calls to a few routines among filler bytes.
    Bytes code = randomBytes(3000, 12);
    // Writes a five-byte x86 call every 37 bytes; the bound at + 5 keeps its displacement inside
    // the buffer.
    for (uint32_t at = 0; at + 5 < code.size(); at += 37) {
        code[at] = 0xE8;
        // A call's displacement counts from the next instruction, at + 5, so subtracting at makes
        // each call reach 0x405. For at = 37 the value is 987; beyond 0x400 it wraps to a negative
        // displacement.
        uint32_t target = 0x400 - at;
        for (int k = 0; k < 4; ++k) code[at + 1 + k] = static_cast<uint8_t>(target >> (8 * k));
    }
    writeSeed("media", "x86", {1}, code);
    const Bytes sheet = corpusPiece("kennedy.xls", 4096, 10000);
    // Media kind 2 in the low bits, the table routine from bit 3 up; the same layout serves the
    // text routines below with kind 3.
    writeSeed("media", "table-transpose", {2 | 0 << 3, 13, 0, 0, 0}, sheet);
    writeSeed("media", "table-layout", {2 | 1 << 3, 0, 0, 0xFF, 0xFF}, sheet);
    writeSeed("media", "table-runs", {2 | 2 << 3, 0, 0, 0xFF, 0xFF}, Bytes(3000, 0));
    const Bytes text = corpusPiece("alice29.txt", 2000, 5000);
    Bytes crlf;
    for (uint8_t b : text) {
        if (b == '\n') crlf.push_back('\r');
        crlf.push_back(b);
    }
    const char* names[] = {"capitals", "words", "spacing", "crlf", "linefeeds", "chess", "fold"};
    // which is both the routine number in the prefix and the index into names, so the list and the
    // bound 7 must change together.
    for (uint8_t which = 0; which < 7; ++which) {
        // Routines 3 and 4 deal with line ends and get the text with CR LF; the others get it
        // unchanged.
        const Bytes& body = which == 3 || which == 4 ? crlf : text;
        writeSeed("media", std::string("text-") + names[which],
                  {static_cast<uint8_t>(3 | which << 3), 0xFF, 0, 0xFF, 0xFF}, body);
    }
    writeSeed("media", "textfilter", concat({{5, 0, 0, 0, 0, 0xFF, 0xFF}, part({})}), text);
    // Stereo 16-bit tones.
    Bytes sound;
    for (uint32_t i = 0; i < 3000; ++i) {
        int32_t l = static_cast<int32_t>(8000 * std::sin(i * 0.05));
        int32_t r = static_cast<int32_t>(6000 * std::sin(i * 0.031));
        // Left sample, then right, two bytes each: 3000 steps make 12000 bytes. The different
        // frequencies keep the channels from being copies of each other.
        for (int32_t v : {l, r}) {
            sound.push_back(static_cast<uint8_t>(v));
            sound.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    writeSeed("media", "audio", concat({{6, 1, 3, 0, 0}, part({})}), sound);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <corpus dir> <seeds dir>\n", argv[0]);
        return 2;
    }
    // Must come before the generators, which read both paths, and before readerSeeds moves to
    // another directory.
    corpusDir = fs::absolute(argv[1]);
    seedsDir = fs::absolute(argv[2]);
    blockcoderSeeds();
    directorySeeds();
    rangecoderSeeds();
    cipherSeeds();
    readerSeeds();
    filterSeeds();
    segmentSeeds();
    blockStageSeeds();
    mediaSeeds();
    return 0;
}
