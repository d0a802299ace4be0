/*
 * Rewrites tables of fixed-size records reversibly, by a column transposition or, for one fixed
 * layout, by byte differences followed by a run-length code. encodeLayout builds the differences
 * in prepared and hands them to encodeRuns; decodeLayout expands the runs into work, copies them
 * to dst and sums the differences there. Both directions read LayoutRanges, so changing it changes
 * the coded form. Nothing is kept between calls.
 */
#include "models/Table.h"

#include <algorithm>
#include <cstring>

namespace Table {

void transpose(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t stride) {
    if (stride < 2) {
        if (n != 0) std::memcpy(dst, src, n);
        return;
    }
    uint32_t out = 0;
    // The 64-bit k cannot wrap when stride is added near the top of the 32-bit range. With n = 7
    // and stride = 3 the source indexes come out as 2, 5, 1, 4, 0, 3, 6, so a short last row needs
    // no padding.
    for (uint32_t c = stride; c-- > 0;)
        for (uint64_t k = c; k < n; k += stride) dst[out++] = src[k];
}

void untranspose(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t stride) {
    if (stride < 2) {
        if (n != 0) std::memcpy(dst, src, n);
        return;
    }
    uint32_t in = 0;
    for (uint32_t c = stride; c-- > 0;)
        for (uint64_t k = c; k < n; k += stride) dst[k] = src[in++];
}

namespace {

// The byte ranges [from, to) coded as differences, in increasing order. Each
// range is a buffer of its own: its first `distance` bytes stay as they are.
struct DifferenceRange {
    uint32_t from;
    uint32_t to;  // 0: to the end
    uint32_t distance;
};
constexpr DifferenceRange LayoutRanges[] = {
    {36, 1860, 8},
    {2316, 2652, 13},
    {5712, 0, 13},
};

// The end is cut to n, so a range that starts beyond the data gives an empty loop.
uint32_t rangeEnd(const DifferenceRange& r, uint32_t n) { return r.to == 0 ? n : std::min(r.to, n); }
uint32_t firstDifference(const DifferenceRange& r) { return r.from + r.distance; }

}  // namespace

uint32_t encodeRuns(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t limit) {
    if (limit <= 3) return 0;
    const uint32_t bound = limit - 3;
    uint32_t in = 0;
    uint32_t out = 0;
    while (in < n) {
        const uint8_t v = src[in++];
        if (out >= bound) return 0;
        dst[out++] = v;
        if (in == n || src[in] != v) continue;
        ++in;
        uint32_t x = 0;
        while (in < n && src[in] == v) {
            ++x;
            ++in;
        }
        // A run of 302 bytes of value 65 leaves x = 300: the output is 65, 65, 109 (365 mod 256)
        // and one more 65, which decodeRuns reads back as 44 + 256.
        const uint32_t copies = x / 256;
        if (bound - out < 2 + copies) return 0;
        dst[out++] = v;
        dst[out++] = static_cast<uint8_t>(v + x);
        std::memset(dst + out, v, copies);
        out += copies;
    }
    return out < bound ? out : 0;
}

int32_t decodeRuns(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t dstCapacity) {
    uint32_t in = 0;
    uint64_t out = 0;
    while (in < n) {
        const uint8_t v = src[in++];
        if (out >= dstCapacity) return -1;
        dst[out++] = v;
        if (in == n || src[in] != v) continue;
        ++in;
        if (out >= dstCapacity) return -1;
        dst[out++] = v;
        if (in == n) return -1;  // the coder always follows a pair with its count
        uint64_t x = static_cast<uint8_t>(src[in++] - v);
        while (in < n && src[in] == v) {
            x += 256;
            ++in;
        }
        // out is at most dstCapacity here, so the subtraction cannot wrap.
        if (x > dstCapacity - out) return -1;
        std::memset(dst + out, v, x);
        out += x;
    }
    return static_cast<int32_t>(out);
}

uint32_t encodeLayout(const uint8_t* src, uint32_t n, uint8_t* dst, uint8_t* prepared) {
    if (n <= LayoutThreshold) return 0;
    std::memcpy(prepared, src, n);
    for (const DifferenceRange& r : LayoutRanges)
        for (uint32_t k = firstDifference(r), end = rangeEnd(r, n); k < end; ++k)
            prepared[k] = static_cast<uint8_t>(src[k] - src[k - r.distance]);
    const uint32_t coded = encodeRuns(prepared, n, dst, n);
    return coded >= LayoutMinCoded ? coded : 0;
}

int32_t decodeLayout(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t dstCapacity, uint8_t* work) {
    const int32_t length = decodeRuns(src, n, work, dstCapacity);
    if (length < 0) return -1;
    const uint32_t m = static_cast<uint32_t>(length);
    std::memcpy(dst, work, m);
    // The sums must run upwards: dst[k - distance] has to be restored before dst[k] uses it.
    for (const DifferenceRange& r : LayoutRanges)
        for (uint32_t k = firstDifference(r), end = rangeEnd(r, m); k < end; ++k)
            dst[k] = static_cast<uint8_t>(dst[k] + dst[k - r.distance]);
    return length;
}

}  // namespace Table
