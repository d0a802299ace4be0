#pragma once
// Carry-less byte-oriented range coder and the coding utilities built on it.
//
// A caller codes intervals [cumulative, cumulative + frequency) of a total
// (1 <= total <= 16384). The coder never propagates a carry into bytes
// already written: when the interval straddles a byte boundary with too
// little range left, it is shrunk to end at the next multiple of BOTTOM.
#include <bit>
#include <cstdint>
#include <cstring>
#include "stream/DataPipe.h"

// Number of significant bits of x; 1 for 0 and 1.
constexpr uint32_t bitLength(uint32_t x) {
    return x < 2 ? 1u : static_cast<uint32_t>(std::bit_width(x));
}

class EntropyCoder {
public:
    EntropyCoder() = default;
    EntropyCoder(const EntropyCoder&) = delete;
    EntropyCoder& operator=(const EntropyCoder&) = delete;

    // Virtual operations, in slot order.
    virtual ~EntropyCoder() = default;
    virtual uint32_t maxTotal() = 0;
    virtual void flush() = 0;
    virtual void startEncoding(DataPipe& output) = 0;
    virtual void startDecoding(DataPipe& input) = 0;
    // Always below total, damaged input included (the models' searches rely
    // on it).
    virtual uint32_t decodeTarget(uint32_t total) = 0;
    virtual void decodeUpdate(uint32_t cumulative, uint32_t frequency, uint32_t total) = 0;
    virtual void encode(uint32_t cumulative, uint32_t frequency, uint32_t total) = 0;

    DataPipe* stream = nullptr;
    int32_t errorFlag = 0;
};

class RangeCoder final : public EntropyCoder {
public:
    static constexpr uint32_t TOP = 1u << 24;
    static constexpr uint32_t BOTTOM = 1u << 14;
    static constexpr uint32_t MaxTotal = 1u << 14;

    uint32_t maxTotal() override { return MaxTotal; }

    void flush() override {
        for (int i = 0; i < 4; ++i) {
            stream->putByte(static_cast<int32_t>(low >> 24));
            low <<= 8;
        }
    }

    void startEncoding(DataPipe& output) override {
        stream = &output;
        low = 0;
        range = 0xFFFFFFFFu;
    }

    void startDecoding(DataPipe& input) override {
        stream = &input;
        range = 0xFFFFFFFFu;
        low = 0;
        code = 0;
        for (int i = 0; i < 4; ++i) code = (code << 8) | nextByte();
    }

    uint32_t decodeTarget(uint32_t total) override {
        if (total - 1u >= MaxTotal) total = rejectTotal(total);
        range /= total;
        uint32_t t = (code - low) / range;
        if (t >= total) {
            errorFlag = 1;
            t = total - 1;
        }
        return t;
    }

    void decodeUpdate(uint32_t cumulative, uint32_t frequency, uint32_t) override {
        low += cumulative * range;
        range *= frequency;
        if (range == 0) range = rejectInterval();
        while (true) {
            if ((low ^ (low + range)) >= TOP) {
                if (range >= BOTTOM) return;
                range = (0u - low) & (BOTTOM - 1);
            }
            code = (code << 8) | nextByte();
            low <<= 8;
            range <<= 8;
        }
    }

    void encode(uint32_t cumulative, uint32_t frequency, uint32_t total) override {
        uint32_t r = range / total;
        low += cumulative * r;
        range = frequency * r;
        while (true) {
            if ((low ^ (low + range)) >= TOP) {
                if (range >= BOTTOM) return;
                range = (0u - low) & (BOTTOM - 1);
            }
            stream->putByte(static_cast<int32_t>(low >> 24));
            low <<= 8;
            range <<= 8;
        }
    }

    uint32_t low = 0;
    uint32_t range = 0;
    uint32_t code = 0;

private:
    // A total outside 1..16384 cannot be decoded; it is clamped so that the
    // arithmetic stays defined, and the data is marked as inconsistent.
    uint32_t rejectTotal(uint32_t total) {
        errorFlag = 1;
        return total == 0 ? 1 : MaxTotal;
    }
    // An interval of no width (a frequency of 0, or one wrapping the range)
    // would stall normalisation; a width of 1 keeps it finite.
    uint32_t rejectInterval() {
        errorFlag = 1;
        return 1;
    }
    uint32_t nextByte() { return static_cast<uint32_t>(stream->getByte()) & 0xFFu; }
};

// A RangeCoder's decoding with its state in locals and the bytes taken
// straight from the buffer of its stream; store() hands the state back.
// Buffer is the stream's exact type (a BufferIO), whose getByte gives the
// byte at its cursor while that is below its limit and refills otherwise.
template <class Buffer>
class BufferedRangeDecoder {
public:
    BufferedRangeDecoder(RangeCoder& rangeCoder, Buffer& bufferedStream)
        : coder(rangeCoder), stream(bufferedStream), low(rangeCoder.low), range(rangeCoder.range),
          code(rangeCoder.code), errorFlag(rangeCoder.errorFlag), cursor(bufferedStream.cursor),
          limit(bufferedStream.limit) {}

    void store() {
        coder.low = low;
        coder.range = range;
        coder.code = code;
        coder.errorFlag = errorFlag;
        stream.cursor = cursor;
    }

    // RangeCoder::decodeTarget, given inverse = floor((2^64 - 1) / total) + 1
    // for a total of 2 to MaxTotal: the high half of range * inverse is
    // range / total for every 32-bit range.
    uint32_t decodeTarget(uint32_t total, uint64_t inverse) {
        if (total - 2u < RangeCoder::MaxTotal - 1u) {
            __extension__ typedef unsigned __int128 Product;
            range = static_cast<uint32_t>((Product{range} * inverse) >> 64);
        } else {
            if (total - 1u >= RangeCoder::MaxTotal) {
                errorFlag = 1;
                total = total == 0 ? 1 : RangeCoder::MaxTotal;
            }
            range /= total;
        }
        uint32_t t = (code - low) / range;
        if (t >= total) {
            errorFlag = 1;
            t = total - 1;
        }
        return t;
    }

    void decodeUpdate(uint32_t cumulative, uint32_t frequency) {
        low += cumulative * range;
        range *= frequency;
        if (range == 0) {
            errorFlag = 1;
            range = 1;
        }
        // RangeCoder::decodeUpdate shifts in one byte for every leading byte
        // low and low + range share (shifting both shifts their xor), then
        // stops unless the range is still below BOTTOM. With four bytes in
        // the buffer, those bytes (up to three) are taken at once.
        const uint32_t shift = static_cast<uint32_t>(std::countl_zero((low ^ (low + range)) | 1u)) & ~7u;
        if (limit - cursor >= 4 && (range << shift) >= RangeCoder::BOTTOM) {
            uint32_t word;
            std::memcpy(&word, cursor, sizeof word);
            const uint64_t ahead = __builtin_bswap32(word);
            code = static_cast<uint32_t>((uint64_t{code} << shift) | (ahead >> (32 - shift)));
            low <<= shift;
            range <<= shift;
            cursor += shift / 8;
            return;
        }
        normalize();
    }

private:
    // RangeCoder::decodeUpdate's loop.
    [[gnu::noinline]] void normalize() {
        while (true) {
            if ((low ^ (low + range)) >= RangeCoder::TOP) {
                if (range >= RangeCoder::BOTTOM) return;
                range = (0u - low) & (RangeCoder::BOTTOM - 1);
            }
            code = (code << 8) | nextByte();
            low <<= 8;
            range <<= 8;
        }
    }

    uint32_t nextByte() {
        if (cursor < limit) return *cursor++;
        stream.cursor = cursor;
        const uint32_t byte = static_cast<uint32_t>(stream.Buffer::getByte()) & 0xFFu;
        cursor = stream.cursor;
        limit = stream.limit;
        return byte;
    }

    RangeCoder& coder;
    Buffer& stream;
    uint32_t low;
    uint32_t range;
    uint32_t code;
    int32_t errorFlag;
    decltype(Buffer::cursor) cursor;
    decltype(Buffer::limit) limit;
};

// Coding utilities; each codes through decodeTarget, decodeUpdate and encode.
// Decoders clamp what damaged input could push out of range and then set
// the coder's errorFlag.

// v in [0, n), n <= 16384.
void encodeUniform(EntropyCoder& coder, uint32_t v, uint32_t n);
uint32_t decodeUniform(EntropyCoder& coder, uint32_t n);

void encodeBit(EntropyCoder& coder, uint32_t b);
uint32_t decodeBit(EntropyCoder& coder);

// v in [0, n) for any 32-bit n, in pieces of 13 bits.
void encodeLarge(EntropyCoder& coder, uint32_t v, uint32_t n);
uint32_t decodeLarge(EntropyCoder& coder, uint32_t n);
// The value as its pieces give it, which damaged input can push up to the
// first piece's total times 2^13 (or 2^26) minus one; for callers that check
// it against n themselves.
uint32_t decodeLargeUnclamped(EntropyCoder& coder, uint32_t n);

// v by its bit-length class among k classes (bitLength(v) <= k), then the
// bits below its leading one.
void encodeClassed(EntropyCoder& coder, uint32_t v, uint32_t k);
uint32_t decodeClassed(EntropyCoder& coder, uint32_t k);

// v in [0, n) as a classed value with k = bitLength(n - 1).
void encodeBelow(EntropyCoder& coder, uint32_t v, uint32_t n);
uint32_t decodeBelow(EntropyCoder& coder, uint32_t n);

// A bit string held most significant bit first; the unused low bits of a
// partial last byte decode as zero.
void encodeBits(EntropyCoder& coder, const uint8_t* bytes, uint32_t nbits);
void decodeBits(EntropyCoder& coder, uint8_t* bytes, uint32_t nbits);

// A 32-bit word as 10 + 11 + 11 bits.
void encodeWord32(EntropyCoder& coder, uint32_t v);
uint32_t decodeWord32(EntropyCoder& coder);
