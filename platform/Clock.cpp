/*
 * Reads the monotonic clock as whole milliseconds.
 */
#include "platform/Clock.h"

#include <ctime>

uint32_t tickCount() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Fractions are dropped: 2 s and 5999999 ns give 2005.
    return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u);
}
