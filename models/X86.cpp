#include "models/X86.h"

#include <bit>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace X86 {

namespace {

// Indexed by bits 1..3 of the mask of recent E8/E9 bytes that were not
// converted: whether a conversion is allowed, and how many bits of the
// target the earlier opcode bytes may have hidden.
constexpr uint8_t AllowedStatus[8] = {1, 1, 1, 0, 1, 0, 0, 0};
constexpr uint8_t BitNumber[8] = {0, 8, 16, 16, 24, 24, 24, 24};

constexpr bool isTopByte(uint32_t b) { return b == 0x00 || b == 0xFF; }

uint32_t readLittleEndian32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Bit k set when byte k of the 16 at p is E8 or E9.
inline uint32_t opcodeMask16(const uint8_t* p) {
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i e8 = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFE))),
                                      _mm_set1_epi8(static_cast<char>(0xE8)));
    return static_cast<uint32_t>(_mm_movemask_epi8(e8));
#else
    uint32_t mask = 0;
    for (int k = 0; k < 16; ++k) mask |= static_cast<uint32_t>((p[k] & 0xFE) == 0xE8) << k;
    return mask;
#endif
}

template <bool Encoding>
void convert(uint8_t* data, uint32_t n) {
    if (n < MinLength) return;
    int64_t prevPos = -5;
    uint32_t prevMask = 0;
    uint32_t i = 0;
    while (i < n - 6) {
        // Other bytes are passed over, 16 at a time where they allow.
        if (i + 16 <= n - 6) {
            const uint32_t opcodes = opcodeMask16(data + i);
            if (opcodes == 0) {
                i += 16;
                continue;
            }
            i += static_cast<uint32_t>(std::countr_zero(opcodes));
        }
        if (data[i] != 0xE8 && data[i] != 0xE9) {
            ++i;
            continue;
        }
        const int64_t distance = int64_t{i} - prevPos;
        prevPos = i;
        if (distance > 5) {
            prevMask = 0;
        } else {
            for (int64_t k = 0; k < distance; ++k) prevMask = (prevMask & 0x77) << 1;
        }
        const uint32_t b = data[i + 4];
        if (isTopByte(b) && AllowedStatus[(prevMask >> 1) & 7] && prevMask < 32) {
            uint32_t v = readLittleEndian32(data + i + 1);
            uint32_t dest;
            for (;;) {
                dest = Encoding ? v + (i + 5) : v - (i + 5);
                if (prevMask == 0) break;
                const uint32_t s = BitNumber[(prevMask >> 1) & 7];
                if (s == 0) break;  // not reached: a shifted mask has bit 0 clear
                if (!isTopByte((dest >> (24 - s)) & 0xFF)) break;
                v = dest ^ ((1u << (32 - s)) - 1);
            }
            data[i + 1] = static_cast<uint8_t>(dest);
            data[i + 2] = static_cast<uint8_t>(dest >> 8);
            data[i + 3] = static_cast<uint8_t>(dest >> 16);
            data[i + 4] = (dest >> 24) & 1 ? 0xFF : 0x00;
            i += 5;
            prevMask = 0;
        } else {
            prevMask |= 1;
            if (isTopByte(b)) prevMask |= 0x10;
            ++i;
        }
    }
}

}  // namespace

void encode(uint8_t* data, uint32_t n) { convert<true>(data, n); }
void decode(uint8_t* data, uint32_t n) { convert<false>(data, n); }

}  // namespace X86
