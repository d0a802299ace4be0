#include "stream/MemIO.h"

#include <cstring>

uint32_t MemIO::read(void* buffer, uint32_t length) {
    size_t n = length;
    if (remaining() < n) {
        flags |= StatusIoError;
        n = remaining();
    }
    if (n != 0) std::memcpy(buffer, cursor, n);
    cursor += n;
    return static_cast<uint32_t>(n);
}

uint32_t MemIO::write(const void* buffer, uint32_t length) {
    size_t n = length;
    if (remaining() < n) {
        flags |= StatusIoError;
        n = remaining();
    }
    if (n != 0) std::memcpy(cursor, buffer, n);
    cursor += n;
    return static_cast<uint32_t>(n);
}
