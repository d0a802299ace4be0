#pragma once
// Random bytes for salts, check blocks and pads: a SHA-1 pool fed with the
// time and the buffer's address, mixed with the operating system's source.
#include <cstdint>

// XORs n pseudo-random bytes into buffer; its previous contents also feed
// the generator.
void randomFill(void* buffer, uint32_t n);

// randomFill over a 4-byte value, read as a native integer.
uint32_t randomWord();
