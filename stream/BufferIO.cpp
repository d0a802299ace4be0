/*
 * Collects small transfers in one heap buffer and passes large ones straight to the layer below.
 * When reading, cursor to limit is the data not handed out yet; when writing, start to cursor is
 * the data not sent yet and cursor to limit the free room. sync refills or empties the buffer
 * depending on mode, and the other methods call it when cursor reaches limit. A writer must call
 * finish before destruction, because the destructor does not send held bytes.
 */
#include "stream/BufferIO.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t MinimumCapacity = 4096;

// Zeroes memory in a way the compiler may not drop before the free.
void wipe(uint8_t* p, size_t n) {
    volatile uint8_t* v = p;
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace

uint32_t BufferIO::capacityFor(uint32_t requestedSize) {
    // A request of 5000 gives 4992, and a request of 100 gives 4096.
    return std::max(requestedSize & ~15u, MinimumCapacity);
}

// A reading buffer starts with limit at start, so the first access refills it. capacity has to
// stay declared before start, since members are initialised in declaration order and the
// allocation uses it.
BufferIO::BufferIO(uint32_t requestedSize, DataPipe* below, int32_t streamMode)
    : DataPipe(streamMode),
      capacity(capacityFor(requestedSize)),
      start(new uint8_t[capacity]),
      cursor(start),
      limit(streamMode == 1 ? start + capacity : start),
      under(below) {}

BufferIO::~BufferIO() {
    if (wipeOnDestroy) wipe(start, capacity);
    delete[] start;
    delete under;
}

// Returns the number of bytes moved, which read uses to tell progress from an empty source.
int32_t BufferIO::sync() {
    uint32_t moved = 0;
    uint8_t* bufferEnd = start + capacity;
    if (mode == 0) {
        if (cursor == limit) {
            moved = under->read(start, capacity);
            cursor = start;
            limit = start + moved;
        } else if (limit < bufferEnd) {
            // Unread bytes stay where they are and new ones are added behind them.
            moved = under->read(limit, static_cast<uint32_t>(bufferEnd - limit));
            limit += moved;
        }
    } else {
        uint32_t held = static_cast<uint32_t>(cursor - start);
        if (held != 0) moved = under->write(start, held);
        cursor = start;
        limit = bufferEnd;
    }
    under->sync();
    return static_cast<int32_t>(moved);
}

uint32_t BufferIO::read(void* buffer, uint32_t length) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t delivered = 0;
    int emptyInARow = 0;
    while (delivered < length && status() == 0) {
        uint32_t wanted = length - delivered;
        if (cursor < limit) {
            uint32_t n = std::min(wanted, static_cast<uint32_t>(limit - cursor));
            std::memcpy(out + delivered, cursor, n);
            cursor += n;
            delivered += n;
            continue;
        }
        uint32_t got;
        if (wanted < capacity) {
            got = static_cast<uint32_t>(sync());
        } else {
            // Only whole multiples of the capacity skip the buffer: for 10000 wanted and a
            // capacity of 4096, 8192 are requested directly and, once they arrive, the last 1808
            // come through the buffer.
            got = under->read(out + delivered, wanted - wanted % capacity);
            delivered += got;
        }
        if (got != 0) {
            emptyInARow = 0;
        } else if (++emptyInARow == 2) {
            flags |= StatusIoError;
            break;
        }
    }
    return delivered;
}

uint32_t BufferIO::write(const void* buffer, uint32_t length) {
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint32_t taken = 0;
    while (taken < length && flags == 0) {
        uint32_t remaining = length - taken;
        if (cursor < limit) {
            uint32_t n = std::min(remaining, static_cast<uint32_t>(limit - cursor));
            std::memcpy(cursor, in + taken, n);
            cursor += n;
            taken += n;
            continue;
        }
        // The buffer is full here. It must go out before the direct write below, or the later
        // bytes would overtake the held ones.
        sync();
        if (remaining >= capacity) {
            uint32_t direct = remaining - remaining % capacity;
            under->write(in + taken, direct);
            taken += direct;
        }
    }
    return taken;
}

int32_t BufferIO::refillForByte() {
    // Two empty refills in a row mean the source is exhausted, as in read.
    for (int attempt = 0; attempt < 2 && cursor >= limit; ++attempt) sync();
    if (cursor >= limit) {
        flags |= StatusIoError;
        return 0;
    }
    return *cursor++;
}

void BufferIO::flushForByte() {
    sync();
    if (cursor >= limit) flags |= StatusIoError;
}

void BufferIO::finish() {
    // Held bytes must reach the layer below before that layer finishes its own output.
    if (mode == 1) sync();
    under->finish();
}

void BufferIO::clearStatus() {
    flags = 0;
    under->clearStatus();
}
