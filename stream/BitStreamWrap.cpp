/*
 * Moves whole bytes through the accumulator of a BitBuffer, whose low count bits are the ones
 * still pending. Bytes therefore need not start on a byte boundary of the area, and read and write
 * simply repeat getByte and putByte.
 */
#include "stream/BitStreamWrap.h"

int32_t BitStreamWrap::getByte() {
    BitBuffer& b = *bits;
    if (b.count <= 7 && !b.atEnd()) {
        b.acc = (b.acc << 8) | *b.cur;
        b.step();
        b.count += 8;
    }
    // With the three bits 101 left, the shift by 5 gives 10100000, so 0xA0 is returned.
    if (b.count < 8) {
        // Area exhausted: hand out what is left, padded with zeros.
        uint32_t value = (b.acc << (8 - b.count)) & 0xFF;
        b.count = 0;
        return static_cast<int32_t>(value);
    }
    b.count -= 8;
    return static_cast<int32_t>((b.acc >> b.count) & 0xFF);
}

void BitStreamWrap::putByte(int32_t value) {
    BitBuffer& b = *bits;
    if (b.count <= 23) {
        b.count += 8;
    } else {
        for (int i = 1; i <= 3; ++i) {
            if (b.atEnd()) break;
            b.storeByte(b.acc >> (b.count - 8 * i));
        }
        // Three stored bytes take 24 bits away and the new byte adds 8: a count of 26 becomes 10,
        // which is 2 old bits and 8 new ones.
        b.count -= 16;
    }
    b.acc = (b.acc << 8) | (static_cast<uint32_t>(value) & 0xFF);
}

uint32_t BitStreamWrap::read(void* buffer, uint32_t length) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(getByte());
    return length;
}

uint32_t BitStreamWrap::write(const void* buffer, uint32_t length) {
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < length; ++i) putByte(in[i]);
    return length;
}
