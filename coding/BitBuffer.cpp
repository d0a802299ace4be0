/*
 * Empties the bit accumulator into the caller's memory in either direction, and implements a
 * separate bit array that owns its storage. A writer has to end with flush, since up to 32 bits
 * may still wait in acc. The array grows in fixed steps and records a failed growth or a read past
 * the end in a flag.
 */
#include "coding/BitBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

void BitBuffer::attach(uint8_t* base, size_t len, bool backwardTravel) {
    backward = backwardTravel ? 1 : 0;
    acc = 0;
    count = 0;
    if (base == nullptr) {
        start = cur = end = nullptr;
    } else if (backward) {
        start = cur = base + len - 1;
        end = base - 1;
    } else {
        start = cur = base;
        end = base + len;
    }
}

void BitBuffer::emitWholeBytes() {
    while (count >= 8) {
        count -= 8;
        storeByte(acc >> count);
    }
}

void BitBuffer::flush() {
    emitWholeBytes();
    if (count > 0) storeByte(acc << (8 - count));
    count = 0;
}

uint8_t* BitBuffer::positionBack(size_t a) const {
    size_t b = std::min<size_t>((count + 15) / 8, a);
    return backward ? cur + b - a : cur + a - b;
}

uint8_t* BitBuffer::reserveStart(size_t len) const {
    if (!backward) return cur;
    // Pending bits will fill the bytes from cur downward, so the block ends below them: with len 4
    // and count 9 it starts at cur - 5, leaving cur - 1 and cur free.
    return cur - len - (count + 7) / 8 + 1;
}

BitArray::BitArray() {
    if (!grow()) throw -1;
}

BitArray::~BitArray() { std::free(bytes); }

bool BitArray::grow() {
    if (capacity > UINT32_MAX - GrowthStep) return false;
    uint32_t larger = capacity + GrowthStep;
    void* p = std::realloc(bytes, larger);
    if (p == nullptr) return false;
    bytes = static_cast<uint8_t*>(p);
    std::memset(bytes + capacity, 0, GrowthStep);
    capacity = larger;
    return true;
}

void BitArray::putBits(uint32_t v, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (bits / 8 >= capacity && !grow()) {
            failedFlag = 1;
            // The bit is dropped and the position stays put.
            continue;
        }
        uint8_t mask = static_cast<uint8_t>(0x80u >> (bits % 8));
        if ((v >> i) & 1)
            bytes[bits / 8] |= mask;
        else
            bytes[bits / 8] &= static_cast<uint8_t>(~mask);
        ++bits;
    }
}

uint32_t BitArray::getBits(uint32_t n) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (readPos >= bits) failedFlag = 1;
        if (failedFlag) continue;
        // Lowest bit first, from the top of each byte: 6 in three bits is stored as 0, 1, 1.
        value |= static_cast<uint32_t>((bytes[readPos / 8] >> (7 - readPos % 8)) & 1) << i;
        ++readPos;
    }
    return value;
}

uint8_t* BitArray::setBitCount(uint32_t n) {
    // Rounds up without the overflow n + 7 could cause.
    uint32_t needed = n / 8 + (n % 8 != 0 ? 1 : 0);
    while (capacity < needed) {
        if (!grow()) {
            failedFlag = 1;
            break;
        }
    }
    // A failed growth declares only the bits that exist, keeping reads in bounds.
    uint64_t room = static_cast<uint64_t>(capacity) * 8;
    bits = room < n ? static_cast<uint32_t>(room) : n;
    return bytes;
}
