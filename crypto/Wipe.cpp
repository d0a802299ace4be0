/*
 * Zeroes memory through a volatile pointer, which keeps the stores.
 */
#include "crypto/Wipe.h"

void wipeMemory(void* data, size_t length)
{
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (length--)
        *p++ = 0;
}
