// Range coder, coding utilities and adaptive models: a script (the first
// part of the input) picks a sequence of decoding operations, which run over
// the rest of the input as a coded stream. Every value must be in range, and
// encoding the decoded values with the same operations must decode to the
// same values again. The bit buffer reads the same bytes in both directions
// and must write them back alike.
#include <memory>
#include <vector>

#include "coding/BitBuffer.h"
#include "coding/Model.h"
#include "coding/RangeCoder.h"
#include "fuzz/entries/FuzzEntries.h"
#include "fuzz/entries/FuzzSupport.h"
#include "stream/MemIO.h"
#include "stream/VectorPipe.h"

namespace fuzz {

namespace {

struct Operation {
    uint8_t kind;
    uint32_t parameter;
};

constexpr uint32_t ModelCount = 4;

// Models with sizes from the setup word, alike on both sides; the last is
// sized like the length model of the block compressor (33 classes).
struct Models {
    std::unique_ptr<AdaptiveModel> m[ModelCount];
    Models(EntropyCoder& coder, uint32_t setup) {
        for (uint32_t i = 0; i < ModelCount; ++i) {
            uint32_t size = i == ModelCount - 1 ? 33 : 1 + ((setup >> (8 * i)) & 0xFF);
            m[i] = std::make_unique<AdaptiveModel>(&coder, size);
        }
    }
};

// Runs the script; decoding fills values, encoding takes them.
template <bool Decoding>
void runScript(EntropyCoder& coder, const std::vector<Operation>& script, uint32_t setup,
               std::vector<uint32_t>& values) {
    Models models(coder, setup);
    size_t next = 0;
    auto value = [&](uint32_t decoded) -> uint32_t {
        if constexpr (Decoding) {
            values.push_back(decoded);
            return decoded;
        } else {
            return values[next++];
        }
    };
    for (const Operation& op : script) {
        const uint32_t p = op.parameter;
        AdaptiveModel& model = *models.m[p % ModelCount];
        switch (op.kind) {
        case 0: {
            const uint32_t n = 1 + p % RangeCoder::MaxTotal;
            if constexpr (Decoding) {
                uint32_t v = value(decodeUniform(coder, n));
                FUZZ_CHECK(v < n);
            } else {
                encodeUniform(coder, value(0), n);
            }
            break;
        }
        case 1:
            if constexpr (Decoding) FUZZ_CHECK(value(decodeBit(coder)) < 2);
            else encodeBit(coder, value(0));
            break;
        case 2: {
            const uint32_t n = p == 0 ? 1 : p * 2654435761u;
            if constexpr (Decoding) {
                uint32_t v = value(decodeLarge(coder, n == 0 ? 1 : n));
                FUZZ_CHECK(v < (n == 0 ? 1 : n));
            } else {
                encodeLarge(coder, value(0), n == 0 ? 1 : n);
            }
            break;
        }
        case 3: {
            const uint32_t k = 1 + p % 32;
            if constexpr (Decoding) {
                uint32_t v = value(decodeClassed(coder, k));
                FUZZ_CHECK(bitLength(v) <= k);
            } else {
                encodeClassed(coder, value(0), k);
            }
            break;
        }
        case 4: {
            const uint32_t n = p == 0 ? 1 : p * 40503u;
            const uint32_t bound = n == 0 ? 1 : n;
            if constexpr (Decoding) {
                uint32_t v = value(decodeBelow(coder, bound));
                FUZZ_CHECK(v < bound);
            } else {
                encodeBelow(coder, value(0), bound);
            }
            break;
        }
        case 5: {
            const uint32_t nbits = p % 200;
            uint8_t bytes[25] = {};
            if constexpr (Decoding) {
                decodeBits(coder, bytes, nbits);
                // Unused low bits of a partial last byte decode as zero.
                if (nbits % 8 != 0) FUZZ_CHECK((bytes[nbits / 8] & (0xFFu >> (nbits % 8))) == 0);
                for (uint32_t i = 0; i < (nbits + 7) / 8; ++i) value(bytes[i]);
            } else {
                for (uint32_t i = 0; i < (nbits + 7) / 8; ++i) bytes[i] = static_cast<uint8_t>(value(0));
                encodeBits(coder, bytes, nbits);
            }
            break;
        }
        case 6:
            if constexpr (Decoding) value(decodeWord32(coder));
            else encodeWord32(coder, value(0));
            break;
        case 7:
            if constexpr (Decoding) FUZZ_CHECK(value(model.decode()) < model.size);
            else model.encode(value(0));
            break;
        case 8: {
            AdaptiveModel& numbers = *models.m[ModelCount - 1];
            if constexpr (Decoding) value(decodeNumber(numbers));
            else encodeNumber(numbers, value(0));
            break;
        }
        case 9:
            model.setLimits(1 + (p >> 8) % 32, 2 + (p >> 13) % 4096, 64 + (p >> 3) % 16321);
            break;
        case 10:
            // Shrinks or regrows the alphabet within its capacity.
            model.setSize(1 + (p >> 4) % model.capacity);
            break;
        case 11:
            if ((p >> 4) % 3 == 0) model.increase((p >> 6) % model.size, (p >> 10) % 64);
            else if ((p >> 4) % 3 == 1) model.decrease((p >> 6) % model.size, (p >> 10) % 64);
            else model.setFrequency((p >> 6) % model.size, (p >> 10) % 256);
            break;
        default:
            model.rescale();
            break;
        }
    }
}

void bitBufferCheck(const std::vector<uint8_t>& bytes, const std::vector<Operation>& script, bool backward) {
    std::vector<uint8_t> source(bytes);
    BitBuffer reader(source.data(), source.size(), backward);
    std::vector<uint32_t> widths;
    std::vector<uint32_t> values;
    uint32_t bits = 0;
    for (const Operation& op : script) {
        uint32_t n = 1 + op.parameter % 32;
        uint32_t v = reader.getBits(n);
        FUZZ_CHECK(n == 32 || v < (1u << n));
        widths.push_back(n);
        values.push_back(v);
        bits += n;
    }
    std::vector<uint8_t> written(source.size() + 1, 0);
    BitBuffer writer(written.data(), written.size(), backward);
    for (size_t i = 0; i < values.size(); ++i) writer.putBits(values[i], widths[i]);
    writer.flush();
    // Whole bytes read from the source must come back in the same places.
    const size_t whole = std::min<size_t>(bits / 8, source.size());
    for (size_t i = 0; i < whole; ++i) {
        size_t at = backward ? source.size() - 1 - i : i;
        size_t wat = backward ? written.size() - 1 - i : i;
        FUZZ_CHECK(written[wat] == source[at]);
    }
}

}  // namespace

int rangeCoderEntry(const uint8_t* data, size_t size) {
    InputSplitter in(data, size);
    const uint32_t setup = in.word32();
    std::vector<uint8_t> scriptBytes = in.part();
    std::vector<uint8_t> stream = in.rest();
    std::vector<Operation> script;
    for (size_t i = 0; i + 2 < scriptBytes.size(); i += 3)
        script.push_back({static_cast<uint8_t>(scriptBytes[i] % 13),
                          scriptBytes[i + 1] | static_cast<uint32_t>(scriptBytes[i + 2]) << 8});

    std::vector<uint32_t> values;
    {
        MemIO input(0);
        input.attach(stream.data(), stream.size());
        RangeCoder coder;
        coder.startDecoding(input);
        runScript<true>(coder, script, setup, values);
    }
    VectorPipe out;
    {
        RangeCoder coder;
        coder.startEncoding(out);
        runScript<false>(coder, script, setup, values);
        coder.flush();
    }
    std::vector<uint32_t> again;
    {
        MemIO input(0);
        input.attach(out.bytes.data(), out.bytes.size());
        RangeCoder coder;
        coder.startDecoding(input);
        runScript<true>(coder, script, setup, again);
        FUZZ_CHECK(coder.errorFlag == 0);
        FUZZ_CHECK(input.status() == 0);
    }
    FUZZ_CHECK(again == values);

    bitBufferCheck(stream, script, false);
    bitBufferCheck(stream, script, true);
    return 0;
}

}  // namespace fuzz
