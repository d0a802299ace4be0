/*
 * Codes integers of various shapes and ranges as runs of equally likely intervals on an
 * EntropyCoder. Everything reduces to encodeUniform and decodeUniform; wider ranges are cut into
 * pieces first, because RangeCoder accepts totals only up to 16384. The output holds no markers,
 * so a decoder must repeat its encoder's calls with the same totals in the same order. Decoded
 * values outside their range are clamped and reported through the coder's errorFlag, which is set
 * here but not cleared, so a caller can test it after many calls.
 */
#include "coding/RangeCoder.h"

namespace {

constexpr uint32_t PieceBits = 13;
constexpr uint32_t PieceMask = (1u << PieceBits) - 1;
// Up to this n a value is a single interval. Up to TwoPieceLimit the first piece's total is at
// most (2^26 >> 13) + 1 = 8193, still within the coder's maximum.
constexpr uint32_t OnePieceLimit = 1u << 14;
constexpr uint32_t TwoPieceLimit = 1u << 26;
constexpr uint32_t LargestClass = 31;

// Damaged input may decode a value the encoder could never have written;
// it is replaced by the largest legal one and the data marked inconsistent.
uint32_t keepBelow(EntropyCoder& coder, uint32_t v, uint32_t n) {
    // An n of 0 means no upper bound: decodeBelow then works with bitLength(0xFFFFFFFF) = 32
    // classes, and every 32-bit value is legal.
    if (n != 0 && v >= n) {
        coder.errorFlag = 1;
        return n - 1;
    }
    return v;
}

// The class becomes a shift count in decodeClassed, and shifting a 32-bit word by 32 or more is
// undefined.
uint32_t keepClassInRange(EntropyCoder& coder, uint32_t c) {
    if (c > LargestClass) {
        coder.errorFlag = 1;
        return LargestClass;
    }
    return c;
}

}  // namespace

void encodeUniform(EntropyCoder& coder, uint32_t v, uint32_t n) { coder.encode(v, 1, n); }

uint32_t decodeUniform(EntropyCoder& coder, uint32_t n) {
    // The two calls belong together: RangeCoder's decodeTarget leaves its range divided by n, and
    // decodeUpdate multiplies that quotient.
    uint32_t v = coder.decodeTarget(n);
    coder.decodeUpdate(v, 1, n);
    return v;
}

void encodeBit(EntropyCoder& coder, uint32_t b) { encodeUniform(coder, b, 2); }

uint32_t decodeBit(EntropyCoder& coder) { return decodeUniform(coder, 2); }

void encodeLarge(EntropyCoder& coder, uint32_t v, uint32_t n) {
    if (n <= OnePieceLimit) {
        encodeUniform(coder, v, n);
    } else if (n <= TwoPieceLimit) {
        // The extra 1 makes room for the top piece of a partial block. For n = 20000, v = 19999
        // gives high piece 2 of total 3, then 3615 of 8192. A decoder could also read 2 and 8191,
        // which is 24575, hence the clamp in decodeLarge.
        encodeUniform(coder, v >> PieceBits, (n >> PieceBits) + 1);
        encodeUniform(coder, v & PieceMask, 1u << PieceBits);
    } else {
        encodeUniform(coder, v >> (2 * PieceBits), (n >> (2 * PieceBits)) + 1);
        encodeUniform(coder, (v >> PieceBits) & PieceMask, 1u << PieceBits);
        encodeUniform(coder, v & PieceMask, 1u << PieceBits);
    }
}

uint32_t decodeLarge(EntropyCoder& coder, uint32_t n) { return keepBelow(coder, decodeLargeUnclamped(coder, n), n); }

uint32_t decodeLargeUnclamped(EntropyCoder& coder, uint32_t n) {
    uint32_t v;
    if (n <= OnePieceLimit) {
        v = decodeUniform(coder, n);
    } else if (n <= TwoPieceLimit) {
        uint32_t high = decodeUniform(coder, (n >> PieceBits) + 1);
        v = (high << PieceBits) | decodeUniform(coder, 1u << PieceBits);
    } else {
        uint32_t high = decodeUniform(coder, (n >> (2 * PieceBits)) + 1);
        // Each piece gets its own statement because C++ does not fix the order in which the
        // operands of | are evaluated, and the pieces must be read from the top down.
        uint32_t middle = decodeUniform(coder, 1u << PieceBits);
        v = (((high << PieceBits) | middle) << PieceBits) | decodeUniform(coder, 1u << PieceBits);
    }
    return v;
}

void encodeClassed(EntropyCoder& coder, uint32_t v, uint32_t k) {
    uint32_t w = k;
    if (k >= 2) {
        // For v = 13 and k = 5 the class is 3; the leading bit is dropped and the remaining 5 is
        // coded out of 8. Values 0 and 1 share class 0 and need one more bit to tell them apart.
        // With k below 2 no class is sent.
        uint32_t c = bitLength(v) - 1;
        encodeUniform(coder, c, k);
        if (c > 0) {
            v &= ~(1u << c);
            w = c;
        } else {
            w = 1;
        }
    }
    encodeLarge(coder, v, 1u << w);
}

uint32_t decodeClassed(EntropyCoder& coder, uint32_t k) {
    if (k < 2) return decodeLarge(coder, 1u << k);
    uint32_t c = keepClassInRange(coder, decodeUniform(coder, k));
    if (c == 0) return decodeLarge(coder, 2);
    return (1u << c) | decodeLarge(coder, 1u << c);
}

void encodeBelow(EntropyCoder& coder, uint32_t v, uint32_t n) {
    // An n of 1 still costs one bit, since bitLength(0) is 1.
    encodeClassed(coder, v, bitLength(n - 1));
}

uint32_t decodeBelow(EntropyCoder& coder, uint32_t n) {
    return keepBelow(coder, decodeClassed(coder, bitLength(n - 1)), n);
}

void encodeBits(EntropyCoder& coder, const uint8_t* bytes, uint32_t nbits) {
    for (; nbits >= 8; nbits -= 8) encodeUniform(coder, *bytes++, 256);
    // The leftover bits are the top ones of the last byte: 11 bits are one whole byte, then three
    // bits with total 8. When nbits is a multiple of 8, no byte past the last is touched.
    if (nbits > 0) encodeUniform(coder, static_cast<uint32_t>(*bytes >> (8 - nbits)), 1u << nbits);
}

void decodeBits(EntropyCoder& coder, uint8_t* bytes, uint32_t nbits) {
    for (; nbits >= 8; nbits -= 8) *bytes++ = static_cast<uint8_t>(decodeUniform(coder, 256));
    if (nbits > 0) *bytes = static_cast<uint8_t>(decodeUniform(coder, 1u << nbits) << (8 - nbits));
}

void encodeWord32(EntropyCoder& coder, uint32_t v) {
    encodeUniform(coder, v >> 22, 1024);
    encodeUniform(coder, (v >> 11) & 0x7FF, 2048);
    encodeUniform(coder, v & 0x7FF, 2048);
}

uint32_t decodeWord32(EntropyCoder& coder) {
    uint32_t high = decodeUniform(coder, 1024);
    uint32_t middle = decodeUniform(coder, 2048);
    return (high << 22) | (middle << 11) | decodeUniform(coder, 2048);
}
