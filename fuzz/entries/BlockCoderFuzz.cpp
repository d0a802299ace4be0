// Block stream decoding: the input after one parameter byte is read as a
// block stream. Parameter bits 0-1 pick the method (3 counts as 1), bit 2
// skip-only decoding, bits 3-5 the block digest kind.
#include <memory>

#include "blockcoder/BlockCoder.h"
#include "crypto/Checksum.h"
#include "fuzz/entries/FuzzEntries.h"
#include "fuzz/entries/FuzzSupport.h"
#include "stream/MemIO.h"

namespace fuzz {

int blockCoderEntry(const uint8_t* data, size_t size) {
    InputSplitter in(data, size);
    const uint8_t parameters = in.byte();
    const int method = (parameters & 3) == 3 ? 1 : parameters & 3;
    const bool skipOnly = (parameters & 4) != 0;
    const int32_t digestKind = (parameters >> 3) & 7;
    std::vector<uint8_t> stream = in.rest();

    MemIO input(0);
    input.attach(stream.data(), stream.size());
    std::unique_ptr<Checksum> digest(createChecksum(digestKind));
    try {
        BlockCoder decoder(BlockCoder::MinCapacity, method, &input, digest.get());
        FUZZ_CHECK(decoder.start() == 0);
        // Every block record takes at least one byte of the stream.
        for (size_t blocks = 0; blocks <= stream.size(); ++blocks) {
            int32_t r = decoder.decodeBlock(skipOnly);
            if (r < 0) return 0;
            if (r == 0) {
                decoder.verifyEnd();
                return 0;
            }
            if (!skipOnly) {
                FUZZ_CHECK(static_cast<uint32_t>(r) <= BlockCoder::MinCapacity);
                // The whole block must be readable.
                volatile uint8_t sink = 0;
                const uint8_t* out = decoder.output();
                for (int32_t i = 0; i < r; i += 4096) sink = sink ^ out[i];
                sink = sink ^ out[r - 1];
            }
        }
        FUZZ_CHECK(!"decoder returned more blocks than the stream has bytes");
    } catch (int) {
        // Out of memory while building the decoder.
    }
    return 0;
}

}  // namespace fuzz
