#pragma once
// Branch-call converter for x86 code: the 32-bit displacements of E8 (call)
// and E9 (jump) instructions become absolute targets, counted from the
// segment start, so that repeated calls to one routine read as repeated
// bytes. Works in place; decoding restores the original bytes exactly.
#include <cstdint>

namespace X86 {

// Segments of this many bytes or fewer are left unchanged.
constexpr uint32_t MinLength = 512;

void encode(uint8_t* data, uint32_t n);
void decode(uint8_t* data, uint32_t n);

}  // namespace X86
