#pragma once
// Raw bit containers.
//
// BitBuffer writes or reads bits in a caller's memory block, forward from its
// start or backward from its last byte. Bits enter acc at the bottom and
// leave from the top; the oldest of the count valid bits is bit count-1.
// A value of n bits is written most significant bit first. Bytes beyond the
// end are dropped on writing and read as zero bits.
//
// BitArray is a self-owned, growable bit array with a separate read cursor;
// values are stored least significant bit first.
#include <cstddef>
#include <cstdint>

class BitBuffer {
public:
    BitBuffer() { attach(nullptr, 0, false); }
    BitBuffer(uint8_t* base, size_t len, bool backwardTravel) { attach(base, len, backwardTravel); }

    void attach(uint8_t* base, size_t len, bool backwardTravel);

    void putBits(uint32_t v, uint32_t n) {
        if (count + n > 32) emitWholeBytes();  // leaves at most 7 bits
        uint64_t widened = (static_cast<uint64_t>(acc) << n) | (v & lowMask(n));
        count += n;
        if (count > 32) {  // up to 39 bits: the oldest byte leaves at once
            count -= 8;
            storeByte(static_cast<uint32_t>(widened >> count));
        }
        acc = static_cast<uint32_t>(widened);
    }
    void putBit(uint32_t b) { putBits(b & 1, 1); }
    void putByte(uint32_t b) { putBits(b & 0xFF, 8); }
    // Writes every pending bit; the last partial byte is padded with zeros.
    void flush();

    uint32_t getBits(uint32_t n) {
        uint64_t widened = acc;
        uint32_t held = count;
        while (held < n) {
            if (cur == end) {
                widened <<= (n - held);  // missing bits read as zero
                held = n;
                break;
            }
            widened = (widened << 8) | takeByte();
            held += 8;
        }
        held -= n;
        uint32_t value = static_cast<uint32_t>(widened >> held) & lowMask(n);
        acc = static_cast<uint32_t>(widened);
        count = held;
        return value;
    }
    uint32_t getBit() { return getBits(1); }
    uint32_t getByte() { return getBits(8); }

    // Bytes moved so far.
    size_t length() const {
        return backward ? static_cast<size_t>(start - cur) : static_cast<size_t>(cur - start);
    }
    size_t pendingLength() const { return length() + (count + 7) / 8; }
    // Lowest address of the bytes moved so far.
    uint8_t* data() const { return backward ? (cur ? cur + 1 : nullptr) : start; }
    void limit(size_t len) { end = backward ? cur - len : cur + len; }
    void skip(size_t len) { cur = backward ? cur - len : cur + len; }
    void clearBits() { acc = 0; count = 0; }
    uint8_t* positionBack(size_t a) const;
    uint8_t* reserveStart(size_t len) const;
    bool atEnd() const { return cur == end; }

    // Steps the cursor one byte in the direction of travel.
    void step() { cur = backward ? cur - 1 : cur + 1; }
    // Stores one byte at the cursor unless it is at the end.
    void storeByte(uint32_t b) {
        if (cur == end) return;
        *cur = static_cast<uint8_t>(b);
        step();
    }

    uint8_t* start;
    uint8_t* cur;
    uint8_t* end;
    uint32_t acc;
    uint32_t count;
    int32_t backward;

private:
    static constexpr uint32_t lowMask(uint32_t n) {
        return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u;
    }
    uint32_t takeByte() {
        uint32_t b = *cur;
        step();
        return b;
    }
    void emitWholeBytes();
};

class BitArray {
public:
    static constexpr uint32_t GrowthStep = 1024;

    BitArray();  // throws int -1 when the first allocation fails
    ~BitArray();
    BitArray(const BitArray&) = delete;
    BitArray& operator=(const BitArray&) = delete;

    void clear() {
        bits = 0;
        readPos = 0;
    }
    void putBits(uint32_t v, uint32_t n);
    uint32_t getBits(uint32_t n);
    // Makes room for n bits, declares them written and returns the storage
    // for a decoder to fill.
    uint8_t* setBitCount(uint32_t n);

    uint32_t bitCount() const { return bits; }
    uint8_t* data() const { return bytes; }
    bool failed() const { return failedFlag != 0; }
    uint32_t capacityBytes() const { return capacity; }
    uint32_t readPosition() const { return readPos; }

private:
    bool grow();

    uint8_t* bytes = nullptr;
    int32_t failedFlag = 0;
    uint32_t capacity = 0;
    uint32_t bits = 0;
    uint32_t readPos = 0;
};
