#pragma once
// Building blocks of the block sort, exposed so each can be checked alone.
#include <cstdint>

// Suffix array of text[0..n) (a suffix that is a prefix of another sorts
// first) into sa[0..n), using roomWords words of room for reduced problems.
void suffixArray(const uint8_t* text, int32_t* sa, uint32_t n, uint32_t* room, uint32_t roomWords);

// Suffix array of an integer string by prefix doubling; text is destroyed.
void suffixArrayByDoubling(int32_t* text, int32_t* sa, uint32_t n);

// The inverse transform's path for blocks above 2^24 bytes, usable for any
// 1 < n < 2^25 and p < n.
void inverseTransformWide(const uint8_t* L, uint32_t n, uint8_t* out, uint32_t* T, uint32_t p);
