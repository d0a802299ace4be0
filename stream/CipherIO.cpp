/*
 * Passes data through a chained 16-byte cipher, with block holding the unit that is only partly
 * filled or handed out. Whole units are processed in the caller's memory, while single bytes and
 * remainders go through block by way of putByte, getByte and flushBlock. Each unit depends on the
 * one before it, so block and direct units must meet the cipher in stream order. A writer calls
 * setPad before finish, which completes the last unit.
 */
#include "stream/CipherIO.h"

#include <cstring>
#include <stdexcept>

#include "crypto/Cipher.h"
#include "crypto/Wipe.h"

namespace {
constexpr uint32_t Unit = 16;
}

CipherIO::CipherIO(Cipher* keyedCipher, DataPipe* below, int32_t streamMode)
    : DataPipe(streamMode), cipher(keyedCipher), under(below)
{
    if (!cipher)
        throw std::invalid_argument("CipherIO needs a cipher");
    cursor = 0;
    // Reading starts with nothing valid in block, so the first access fetches a unit; writing
    // starts with room for a whole one.
    limit = streamMode == 0 ? 0 : Unit;
}

CipherIO::~CipherIO()
{
    wipeMemory(block, sizeof block);
    wipeMemory(pad, sizeof pad);
    delete cipher;
    delete under;
}

void CipherIO::setPad(const uint8_t* fifteenBytes)
{
    std::memcpy(pad, fifteenBytes, sizeof pad);
}

int32_t CipherIO::sync()
{
    // A partial unit stays in block, since the cipher takes only 16 bytes at a time.
    return under->sync();
}

uint32_t CipherIO::status()
{
    return under->status() | flags;
}

void CipherIO::clearStatus()
{
    flags = 0;
    under->clearStatus();
}

uint64_t CipherIO::tell(uint64_t ahead)
{
    uint64_t pending = ahead + cursor;
    // Rounds up to whole units: with cursor 5 and 30 bytes ahead, 35 becomes 48.
    return under->tell((pending + Unit - 1) / Unit * Unit);
}

// Reads up to n bytes into out, looping over short reads until the layer
// below has nothing more; returns the count delivered.
uint32_t CipherIO::readBelow(uint8_t* out, uint32_t n)
{
    uint32_t done = 0;
    while (done < n) {
        uint32_t got = under->read(out + done, n - done);
        // A count larger than the request also ends the loop, so done never passes n.
        if (got == 0 || got > n - done)
            break;
        done += got;
    }
    return done;
}

// Writing: sends the block once it is full. Reading: refills it once it has
// been handed out; after a short read the missing bytes are read on until
// the layer below has no more (a volume boundary may split a unit).
uint32_t CipherIO::flushBlock()
{
    if (cursor < limit)
        return 0;
    if (mode != 0) {
        cipher->encryptChained(block);
        uint32_t written = under->write(block, Unit);
        cursor = 0;
        return written;
    }
    uint32_t got = under->read(block, Unit);
    if (got > Unit)
        got = Unit;
    if (got < Unit)
        readBelow(block + got, Unit - got);
    cipher->decryptChained(block);
    cursor = 0;
    limit = Unit;
    return got;
}

void CipherIO::putByte(int32_t value)
{
    if (cursor >= limit)
        flushBlock();
    block[cursor++] = uint8_t(value);
}

int32_t CipherIO::getByte()
{
    if (cursor >= limit)
        flushBlock();
    return block[cursor++];
}

uint32_t CipherIO::write(const void* buffer, uint32_t length)
{
    // The caller's buffer is consumed: whole units are encrypted in place.
    uint8_t* data = static_cast<uint8_t*>(const_cast<void*>(buffer));
    uint32_t k = 0;
    // The started unit is completed first. With cursor 10 and length 40, 6 bytes fill block, 32
    // are encrypted as two direct units and 2 remain for block.
    if (cursor > 0) {
        uint32_t room = Unit - cursor;
        k = length < room ? length : room;
        for (uint32_t i = 0; i < k; i++)
            putByte(data[i]);
        // Sent at once rather than at the next putByte, because the direct units below must follow
        // it in the chain.
        if (cursor == Unit)
            flushBlock();
    }
    uint32_t units = (length - k) / Unit;
    uint8_t* first = data + k;
    for (uint32_t u = 0; u < units; u++)
        cipher->encryptChained(first + u * Unit);
    if (units)
        under->write(first, units * Unit);
    for (uint32_t i = k + units * Unit; i < length; i++)
        putByte(data[i]);
    return length;
}

uint32_t CipherIO::read(void* buffer, uint32_t length)
{
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Bytes already decrypted go out first, even if that makes the read short; the caller asks
    // again for the rest.
    if (cursor < limit) {
        uint32_t held = limit - cursor;
        uint32_t count = length < held ? length : held;
        for (uint32_t i = 0; i < count; i++)
            out[i] = uint8_t(getByte());
        return count;
    }
    if (length < Unit) {
        for (uint32_t i = 0; i < length; i++)
            out[i] = uint8_t(getByte());
        return length;
    }
    uint32_t got = under->read(out, length);
    if (got > length)
        got = length;
    // If 40 bytes arrive, 32 are decrypted in place and 8 move to block, which is filled up from
    // below for the next call. If only 8 arrive, the result is 0 although block now holds data, so
    // a single 0 does not mean the end.
    uint32_t tail = got % Unit;
    uint32_t whole = got - tail;
    std::memcpy(block, out + whole, tail);
    for (uint32_t u = 0; u < whole; u += Unit)
        cipher->decryptChained(out + u);
    if (tail > 0) {
        readBelow(block + tail, Unit - tail);
        cipher->decryptChained(block);
        cursor = 0;
        limit = Unit;
    }
    return whole;
}

void CipherIO::finish()
{
    if (mode != 0 && cursor > 0) {
        // At least one byte is held, so 15 pad bytes are enough: with cursor 13, pad[0] to pad[2]
        // fill the unit. A full block takes none and is just sent.
        for (uint32_t i = 0; cursor < Unit; i++, cursor++) {
            block[cursor] = pad[i];
            pad[i] = 0;
        }
        flushBlock();
    }
    under->finish();
}
