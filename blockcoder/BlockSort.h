#pragma once
// Burrows-Wheeler transform over the cyclic rotations of a block, and its
// inverse. All work happens in caller-provided arrays, so a block compressor
// can allocate them once per pass and sort any number of blocks.
//
// Rotation k of b[0..n-1] is b[k..n-1] b[0..k-1]; rotations are ordered by
// unsigned byte value over all n bytes, and rotations equal in all n bytes
// (periodic blocks only) by increasing start position.
#include <cstddef>
#include <cstdint>

class WorkerPool;

// Largest block the transform accepts (the largest block capacity, < 2^25).
inline constexpr uint32_t BlockSortMaxLength = 62u * 524288u + 1048575u;

// Spare bytes the block must have behind its n bytes (min(n, 4096) suffice).
inline constexpr uint32_t BlockSortSpareBytes = 4096;

// 32-bit words of sort scratch (512 KiB): room for suffix types and the
// buckets of reduced problems. Its content on entry does not matter.
inline constexpr uint32_t BlockSortScratchWords = 2u * 65536u;

// Bytes the sort needs besides the block, the ranks array and the scratch:
// none, all other work is done inside the ranks array.
constexpr size_t sortWorkingMemory(uint32_t /*capacity*/) { return 0; }

// Sorts the rotations of block[0..n-1]: ranks[i] becomes the start position
// of the i-th smallest rotation. ranks needs at least n + 1 entries, scratch
// BlockSortScratchWords words. The block's bytes are used as work room while
// sorting and hold the same content again on return (the spare room behind
// them may be overwritten). n must not exceed BlockSortMaxLength.
// For n < 2: ranks[0] = 0.
void sortRotations(uint8_t* block, int32_t* ranks, uint32_t n, uint32_t* scratch);

// Writes the transform output L (last byte of each sorted rotation) to out
// and returns the primary index p, the row of rotation 0. For n = 0 nothing
// is written and 0 is returned.
uint32_t transformOutput(const uint8_t* block, const int32_t* ranks, uint8_t* out, uint32_t n);

// Rebuilds the block from L[0..n-1] and the primary index p into out, using
// T (n entries) as work array; out must not overlap L. Returns 0, or -1 when
// n > 1 and p >= n, or n is beyond any block (2^25 or more); nothing is
// written then. Any L and p < n yield n bytes without reading or writing
// outside L, out and T, and the same bytes on every path below. scratch
// (InverseScratchWords words, the caller's, allocated once per pass; its
// content on entry does not matter) holds the tables of the faster paths:
// blocks of 256 KiB and more are walked two bytes per step. Given spare room
// as well (at least n + InverseSpareSlack bytes, content on entry does not
// matter, see inverseSpareBytes), blocks from 2 KiB on are walked along
// many chains at once instead; with helpers, large blocks are
// offered to idle threads of that pool, which then build and walk part of
// the tables (the call never waits on a busy pool, and the output does not
// depend on who runs what).
inline constexpr uint32_t InverseScratchWords = 65536u * 3u + 65537u + 65538u;
inline constexpr uint32_t InverseSpareThreads = 8;  // the most threads on one block
inline constexpr uint32_t InverseSpareSlack = 132u * 1024u;
int32_t inverseTransform(const uint8_t* L, uint32_t n, uint8_t* out, uint32_t* T, uint32_t p,
                         uint32_t* scratch = nullptr, uint8_t* spare = nullptr, WorkerPool* helpers = nullptr);

// Bytes of spare room that serve every block of up to capacity bytes; 0 when
// no such block would use them.
constexpr uint32_t inverseSpareBytes(uint32_t capacity)
{
    return capacity < (1u << 11) ? 0 : capacity + InverseSpareSlack;
}
