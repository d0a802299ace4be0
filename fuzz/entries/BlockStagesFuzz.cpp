// The stages of a block after the segment coder, each decoded on its own:
// parameter bits 0-1 pick the long-match filter (0), the distance coder (1)
// or the inverse block sort (2; bit 2 set: a block of 4 MiB and more). Each
// decoder runs over the input; then the input, taken as plain data, goes
// through the stage's encoder and decoder and must come back. With 3 the
// input is coded as blocks by the whole block compressor (method and digest
// from the parameter byte) and decoded.
#include <algorithm>
#include <memory>
#include <vector>

#include "blockcoder/BlockCoder.h"
#include "blockcoder/BlockLzp.h"
#include "blockcoder/BlockSort.h"
#include "blockcoder/DistanceCoder.h"
#include "coding/BitBuffer.h"
#include "coding/RangeCoder.h"
#include "crypto/Checksum.h"
#include "fuzz/entries/FuzzEntries.h"
#include "fuzz/entries/FuzzSupport.h"
#include "stream/MemIO.h"
#include "stream/VectorPipe.h"

namespace fuzz {

namespace {

constexpr uint32_t LzpCapacity = 1u << 18;

void longMatch(InputSplitter& in, uint8_t parameters) {
    const uint32_t room = in.word32() % (LzpCapacity + 1);
    const uint32_t extra = in.byte() % 20;
    std::vector<uint8_t> data = in.rest();
    if (data.size() > LzpCapacity) data.resize(LzpCapacity);
    const uint32_t n = static_cast<uint32_t>(data.size());

    BlockLzp lzp(LzpCapacity, nullptr, 0);
    std::vector<uint8_t> out(room + 8);
    int32_t r = lzp.decode(data.data(), out.data(), n, room);
    FUZZ_CHECK(r >= -1 && r <= static_cast<int32_t>(room));

    // The block compressor's view: type and pass count from a block record.
    std::vector<uint8_t> a(LzpCapacity + 4160), b(LzpCapacity + 4160);
    std::copy(data.begin(), data.end(), a.begin());
    uint8_t* block = a.data();
    uint8_t* spare = b.data();
    uint32_t length = n;
    if (lzp.unfilterBlock(block, spare, length, (parameters >> 2) % 4, extra, LzpCapacity))
        FUZZ_CHECK(length <= LzpCapacity);

    // Filter and unfilter the data.
    std::copy(data.begin(), data.end(), a.begin());
    block = a.data();
    spare = b.data();
    length = n;
    uint32_t type = 0, passes = 0;
    lzp.filterBlock(block, spare, length, type, passes);
    FUZZ_CHECK(length <= n);
    FUZZ_CHECK(lzp.unfilterBlock(block, spare, length, type, passes, LzpCapacity));
    FUZZ_CHECK(length == n);
    FUZZ_CHECK(std::equal(data.begin(), data.end(), block));
}

void distance(InputSplitter& in) {
    const uint32_t n = 1 + in.word32() % (1u << 17);
    std::vector<uint8_t> coded = in.rest();
    {
        std::vector<uint8_t> bitsCopy(coded);
        MemIO stream(0);
        stream.attach(coded.data(), coded.size());
        RangeCoder coder;
        coder.startDecoding(stream);
        BitBuffer bits(bitsCopy.data(), bitsCopy.size(), true);
        auto dc = std::make_unique<DistanceCoder>();
        std::vector<uint8_t> out(n);
        uint32_t r = dc->decode(out.data(), n, &coder, &bits);
        FUZZ_CHECK(r == 0 || r == n);
    }

    // Distance-code the input as a transform output and decode it.
    if (coded.empty()) return;
    const uint32_t m = static_cast<uint32_t>(coded.size());
    std::vector<int32_t> work(m + 1);
    std::vector<uint8_t> payload(2 * size_t{m} + 64);
    MemIO out(1);
    out.attach(payload.data(), payload.size() / 2);
    RangeCoder coder;
    coder.startEncoding(out);
    std::vector<uint8_t> rawBits(8 * size_t{m} + 64);
    BitBuffer bits(rawBits.data(), rawBits.size(), true);
    auto encoder = std::make_unique<DistanceCoder>();
    FUZZ_CHECK(encoder->encode(coded.data(), m, work.data(), &coder, &bits) == 0);
    bits.flush();
    coder.flush();
    if (out.status() != 0) return;  // did not fit: the block would be stored
    const size_t rangeBytes = out.tell(0);
    std::vector<uint8_t> raw(bits.data(), bits.data() + bits.length());

    MemIO in2(0);
    in2.attach(payload.data(), rangeBytes);
    RangeCoder decoder;
    decoder.startDecoding(in2);
    BitBuffer readBits(raw.data(), raw.size(), true);
    auto dc = std::make_unique<DistanceCoder>();
    std::vector<uint8_t> back(m);
    FUZZ_CHECK(dc->decode(back.data(), m, &decoder, &readBits) == m);
    FUZZ_CHECK(back == coded);
}

// Large blocks take the two-byte walk through the scratch tables, or with
// spare room the walk along many chains; both must give what the one-byte
// walk gives. The input is tiled to such a length.
void largeInverse(InputSplitter& in) {
    const uint32_t p = in.word32();
    const uint32_t n = (4u << 20) + in.word16() % 4096;
    std::vector<uint8_t> tile = in.rest();
    if (tile.empty()) tile.push_back(0);
    std::vector<uint8_t> last(n);
    for (uint32_t i = 0; i < n; ++i) last[i] = static_cast<uint8_t>(tile[i % tile.size()] + i / tile.size());
    std::vector<uint8_t> fast(n), slow(n);
    std::vector<uint32_t> t(n);
    std::vector<uint32_t> scratch(InverseScratchWords);
    const uint32_t primary = p % (n + 16);
    const int32_t r1 = inverseTransform(last.data(), n, fast.data(), t.data(), primary, scratch.data());
    const int32_t r2 = inverseTransform(last.data(), n, slow.data(), t.data(), primary);
    FUZZ_CHECK(r1 == r2);
    FUZZ_CHECK(r1 != 0 || fast == slow);
    std::vector<uint8_t> spare(inverseSpareBytes(n));
    const int32_t r3 = inverseTransform(last.data(), n, fast.data(), t.data(), primary, scratch.data(), spare.data());
    FUZZ_CHECK(r3 == r2);
    FUZZ_CHECK(r3 != 0 || fast == slow);
}

void inverseSort(InputSplitter& in, uint8_t parameters) {
    if (parameters & 4) {
        largeInverse(in);
        return;
    }
    const uint32_t p = in.word32();
    std::vector<uint8_t> data = in.rest();
    const uint32_t n = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> out(n + 1);
    std::vector<uint32_t> t(n + 1);
    int32_t r = inverseTransform(data.data(), n, out.data(), t.data(), p);
    FUZZ_CHECK(r == 0 || r == -1);
    if (n > 1 && p % n != p) FUZZ_CHECK(r == -1);
    if (n > 0) inverseTransform(data.data(), n, out.data(), t.data(), p % n);
    // From a few KiB on, given spare room, the walk along many chains must
    // give the one-byte walk's bytes.
    if (inverseSpareBytes(n) != 0) {
        std::vector<uint32_t> tables(InverseScratchWords);
        std::vector<uint8_t> spare(inverseSpareBytes(n)), chained(n);
        FUZZ_CHECK(inverseTransform(data.data(), n, chained.data(), t.data(), p % n, tables.data(), spare.data()) == 0);
        FUZZ_CHECK(std::equal(chained.begin(), chained.end(), out.begin()));
    }

    // Sort the data and invert the sort.
    std::vector<uint8_t> block(data);
    block.resize(size_t{n} + BlockSortSpareBytes);
    std::vector<int32_t> ranks(size_t{n} + 1);
    std::vector<uint32_t> scratch(BlockSortScratchWords);
    sortRotations(block.data(), ranks.data(), n, scratch.data());
    FUZZ_CHECK(std::equal(data.begin(), data.end(), block.begin()));
    std::vector<uint8_t> last(n + 1);
    const uint32_t primary = transformOutput(block.data(), ranks.data(), last.data(), n);
    FUZZ_CHECK(inverseTransform(last.data(), n, out.data(), t.data(), primary) == 0);
    FUZZ_CHECK(std::equal(data.begin(), data.end(), out.begin()));
}

// Two blocks (the input cut in two at a point from the input) with file ends
// from the input.
void blockRoundTrip(InputSplitter& in, uint8_t parameters) {
    const int method = (parameters >> 2) % 3;
    const int32_t kind = (parameters >> 4) & 7;
    const uint32_t cut = in.word32();
    std::vector<uint8_t> ends = in.part();
    std::vector<uint8_t> data = in.rest();
    const uint32_t n = static_cast<uint32_t>(data.size());
    const uint32_t first = n == 0 ? 0 : cut % (n + 1);
    const uint32_t pieces[2][2] = {{0, first}, {first, n}};
    std::vector<uint32_t> fileEnds;
    for (size_t i = 0; i + 1 < ends.size() && fileEnds.size() < 32; i += 2)
        fileEnds.push_back((ends[i] | ends[i + 1] << 8) % (n + 1));
    std::sort(fileEnds.begin(), fileEnds.end());

    VectorPipe sink;
    try {
        std::unique_ptr<Checksum> digest(createChecksum(kind));
        BlockCoder encoder(BlockCoder::MinCapacity, method, &sink, digest.get());
        FUZZ_CHECK(encoder.start() == 0);
        for (const auto& piece : pieces) {
            const uint32_t length = piece[1] - piece[0];
            std::copy(data.begin() + piece[0], data.begin() + piece[1], encoder.blockBuffer());
            std::vector<uint32_t> local;
            for (uint32_t e : fileEnds)
                if (e > piece[0]) local.push_back(std::min(e, piece[1]) - piece[0]);
            FUZZ_CHECK(encoder.encodeBlock(length, local) == 0);
        }
        encoder.finish();
    } catch (int) {
        return;
    }
    MemIO input(0);
    input.attach(sink.bytes.data(), sink.bytes.size());
    std::unique_ptr<Checksum> digest(createChecksum(kind));
    try {
        BlockCoder decoder(BlockCoder::MinCapacity, method, &input, digest.get());
        FUZZ_CHECK(decoder.start() == 0);
        for (const auto& piece : pieces) {
            const uint32_t length = piece[1] - piece[0];
            if (length == 0) continue;
            int32_t r = decoder.decodeBlock(false);
            FUZZ_CHECK(r == static_cast<int32_t>(length));
            FUZZ_CHECK(std::equal(data.begin() + piece[0], data.begin() + piece[1], decoder.output()));
        }
        FUZZ_CHECK(decoder.decodeBlock(false) == 0);
        FUZZ_CHECK(decoder.verifyEnd() == 0);
        FUZZ_CHECK(input.remaining() == 0);
    } catch (int) {
    }
}

}  // namespace

int blockStagesEntry(const uint8_t* data, size_t size) {
    InputSplitter in(data, size);
    const uint8_t parameters = in.byte();
    switch (parameters & 3) {
    case 0: longMatch(in, parameters); break;
    case 1: distance(in); break;
    case 2: inverseSort(in, parameters); break;
    default: blockRoundTrip(in, parameters); break;
    }
    return 0;
}

}  // namespace fuzz
