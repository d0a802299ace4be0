/*
 * Copies blocks between a caller's buffer and the attached area, with fitting cutting each
 * transfer to the room left.
 */
#include "stream/MemIO.h"

#include <cstring>

size_t MemIO::fitting(uint32_t length) {
    if (remaining() >= length) return length;
    flags |= StatusIoError;
    return remaining();
}

uint32_t MemIO::read(void* buffer, uint32_t length) {
    const size_t n = fitting(length);
    // Before attach the cursor is null, and memcpy must not get a null pointer even for zero
    // bytes.
    if (n != 0) std::memcpy(buffer, cursor, n);
    cursor += n;
    return static_cast<uint32_t>(n);
}

uint32_t MemIO::write(const void* buffer, uint32_t length) {
    const size_t n = fitting(length);
    if (n != 0) std::memcpy(cursor, buffer, n);
    cursor += n;
    return static_cast<uint32_t>(n);
}
