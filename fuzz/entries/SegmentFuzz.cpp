// The segment coder. Parameter bits 0-1 pick the method (3 counts as 1),
// bit 2 decodes the block twice (state carried between blocks). The header
// bits, the side bytes and the coded block come from the input; then the
// coded block is taken as plain data, cut at file ends from the input,
// encoded and decoded again, which must give it back.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "blockcoder/BlockCoder.h"
#include "coding/BitBuffer.h"
#include "fuzz/entries/FuzzEntries.h"
#include "fuzz/entries/FuzzSupport.h"
#include "models/Segment.h"

namespace fuzz {

namespace {

constexpr uint32_t Capacity = BlockCoder::MinCapacity;

// The buffers one coder instance works with: scratch goes to its constructor, out takes the
// decoded bytes. Capacity limits a decoded block, and the slack is room beyond it.
struct Work {
    std::vector<uint8_t> scratch = std::vector<uint8_t>(4 * (size_t{Capacity} + 64));
    std::vector<uint8_t> out = std::vector<uint8_t>(size_t{Capacity} + BlockCoder::BufferSlack);
};

}  // namespace

int segmentEntry(const uint8_t* data, size_t size) {
    InputSplitter in(data, size);
    const uint8_t parameters = in.byte();
    const uint32_t method = (parameters & 3) == 3 ? 1 : parameters & 3;
    const bool twice = (parameters & 4) != 0;
    std::vector<uint8_t> header = in.part();
    std::vector<uint8_t> side = in.part();
    std::vector<uint8_t> ends = in.part();
    std::vector<uint8_t> block = in.rest();
    // The cut keeps n within Capacity for both uses of block: as coded input first, as plain data
    // later.
    if (block.size() > Capacity) block.resize(Capacity);
    const uint32_t n = static_cast<uint32_t>(block.size());

    auto work = std::make_unique<Work>();
    try {
        BitArray bits;
        Segment::Decoder decoder(method, Capacity, bits, work->scratch.data());
        // One decoder and one BitArray serve both rounds, so state left by the first block reaches
        // the second. Header and side bytes are loaded afresh, so the second round reads the same
        // input again.
        for (int round = 0; round < (twice ? 2 : 1); ++round) {
            bits.clear();
            uint8_t* storage = bits.setBitCount(static_cast<uint32_t>(header.size() * 8));
            if (storage == nullptr) return 0;
            if (!header.empty()) std::memcpy(storage, header.data(), header.size());
            std::vector<uint8_t> sideCopy(side);
            BitBuffer sideBits(sideCopy.data(), sideCopy.size(), true);
            decoder.setSideStream(&sideBits);
            uint32_t m = decoder.decodeBlock(block.data(), n, work->out.data());
            // sideBits and its copy end with this iteration while the decoder lives on, so the
            // pointer is withdrawn first.
            decoder.setSideStream(nullptr);
            FUZZ_CHECK(m <= Capacity);
        }
    } catch (int) {
        // An int thrown here counts as refused input, and the round trip below is skipped as well.
        return 0;
    }

    if (n == 0) return 0;
    std::vector<uint32_t> fileEnds;
    for (size_t i = 0; i + 2 < ends.size() && fileEnds.size() < 64; i += 3) {
        uint32_t e = ends[i] | ends[i + 1] << 8 | static_cast<uint32_t>(ends[i + 2]) << 16;
        // The modulus n + 1 gives positions 0 to n, both ends included: with n = 100 the value 205
        // becomes 3. Duplicates stay in the list.
        fileEnds.push_back(n == 0 ? 0 : e % (n + 1));
    }
    std::sort(fileEnds.begin(), fileEnds.end());
    try {
        BitArray bits;
        std::vector<uint8_t> sideRoom(Capacity);
        std::vector<uint8_t> coded(size_t{Capacity} + BlockCoder::BufferSlack);
        uint32_t c = 0;
        size_t sideLength = 0;
        std::vector<uint8_t> sideBytes;
        {
            // The encoder has its own scratch and is gone before decoding starts. What reaches the
            // decoder is what was copied out or kept: bits, coded and sideBytes.
            auto encoderWork = std::make_unique<Work>();
            Segment::Encoder encoder(method, Capacity, bits, encoderWork->scratch.data());
            BitBuffer sideBits(sideRoom.data(), sideRoom.size(), true);
            encoder.setSideStream(&sideBits);
            c = encoder.encodeBlock(block.data(), n, coded.data(), fileEnds, Capacity);
            encoder.setSideStream(nullptr);
            // The length is taken after the flush so that bits still pending are counted.
            sideBits.flush();
            sideLength = sideBits.length();
            if (sideLength != 0) sideBytes.assign(sideBits.data(), sideBits.data() + sideLength);
        }
        FUZZ_CHECK(!bits.failed());
        FUZZ_CHECK(c > 0 && c <= Capacity);
        BitArray readBits;
        uint8_t* storage = readBits.setBitCount(bits.bitCount());
        FUZZ_CHECK(storage != nullptr);
        // The bit count is rounded up to whole bytes: 13 bits copy 2 bytes.
        std::memcpy(storage, bits.data(), (bits.bitCount() + 7) / 8);
        Segment::Decoder decoder(method, Capacity, readBits, work->scratch.data());
        BitBuffer sideBits(sideBytes.data(), sideBytes.size(), true);
        decoder.setSideStream(&sideBits);
        uint32_t m = decoder.decodeBlock(coded.data(), c, work->out.data());
        FUZZ_CHECK(m == n);
        FUZZ_CHECK(std::equal(block.begin(), block.end(), work->out.begin()));
    } catch (int) {
    }
    return 0;
}

}  // namespace fuzz
