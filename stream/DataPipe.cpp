/*
 * Notes a mismatch in a flag instead of returning early, so the stream's position afterwards does
 * not depend on the result.
 */
#include "stream/DataPipe.h"

bool streamDiffers(DataPipe& stream, const uint8_t* expected, uint32_t n) {
    bool differs = false;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t got = static_cast<uint8_t>(stream.getByte());
        if (got != expected[i]) differs = true;
    }
    return differs;
}
