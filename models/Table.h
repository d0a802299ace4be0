#pragma once
// Transforms for tables of fixed-layout records.
//
// Column transposition with a stride s writes the input's columns one after
// the other, last column first, so that the bytes of one field stand
// together. The table layout transform serves one known layout: differences
// over three byte ranges, then a run-length code.
#include <cstdint>

namespace Table {

// Strides below 2 copy the bytes.
void transpose(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t stride);
void untranspose(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t stride);

// Segments longer than this use the layout transform when their parameter
// is 0; its coded form is never shorter than LayoutMinCoded bytes.
constexpr uint32_t LayoutThreshold = 8192;
constexpr uint32_t LayoutMinCoded = LayoutThreshold + 1;

// Codes n bytes into dst (room for n bytes), using prepared (n bytes) as a
// work area. Returns the coded length, or 0 when the code would not stay
// below n - 3 or would be shorter than LayoutMinCoded bytes (the decoder
// tells the two table transforms apart by the coded length).
uint32_t encodeLayout(const uint8_t* src, uint32_t n, uint8_t* dst, uint8_t* prepared);
// Restores n coded bytes into dst (room for dstCapacity bytes), using work
// (dstCapacity bytes) as a work area. Returns the length, or -1 on damage.
int32_t decodeLayout(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t dstCapacity, uint8_t* work);

// Run-length code: a byte value seen twice in a row is followed by the
// count x of further repeats, as (value + x) mod 256 and x / 256 more copies
// of the value. Returns the output length, or 0 when it would reach
// limit - 3 (dst needs room for limit bytes).
uint32_t encodeRuns(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t limit);
// Returns the output length, or -1 when the output would not fit in
// dstCapacity bytes.
int32_t decodeRuns(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t dstCapacity);

}  // namespace Table
