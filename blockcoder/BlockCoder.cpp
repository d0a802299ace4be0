#include "blockcoder/BlockCoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "blockcoder/BlockLzp.h"
#include "blockcoder/BlockSort.h"
#include "blockcoder/DistanceCoder.h"
#include "coding/BitBuffer.h"
#include "coding/Model.h"
#include "coding/RangeCoder.h"
#include "crypto/Checksum.h"
#include "crypto/Wipe.h"
#include "models/Segment.h"
#include "stream/DataPipe.h"
#include "stream/MemIO.h"

namespace {

constexpr uint32_t MaxHeaderBits = 0xFFFFF;
constexpr uint32_t HeaderBitClasses = 20;
constexpr uint32_t LzpTypes = 3;
constexpr uint32_t MaxDigestBytes = 64;

// Reversed 4-bit values; entry 13 holds 13 (not 11) in the archive format.
constexpr uint8_t ReversedNibble[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 13, 7, 15};

// One scratch serves the forward sort and the inverse transform's tables.
constexpr uint32_t SortScratchWords =
    BlockSortScratchWords > InverseScratchWords ? BlockSortScratchWords : InverseScratchWords;

// Reads exactly n bytes; false on a stream error or when no more arrive.
bool readExact(DataPipe& stream, uint8_t* dst, uint32_t n) {
    while (n != 0) {
        uint32_t got = stream.read(dst, n);
        if (got == 0 || got > n || stream.status() != 0) return false;
        dst += got;
        n -= got;
    }
    return stream.status() == 0;
}

void putLittleEndian32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The last header byte's bits beyond the count may hold bits of an earlier
// block; the digest must see them as zero, as the decoder does.
void clearUnusedHeaderBits(BitArray& bits) {
    uint32_t h = bits.bitCount();
    if (h % 8 != 0) bits.data()[h / 8] &= static_cast<uint8_t>(0xFF00u >> (h % 8));
}

template <typename T>
std::unique_ptr<T[]> allocateArray(size_t count) {
    return std::make_unique_for_overwrite<T[]>(count);
}

}  // namespace

uint32_t reverseBits32(uint32_t v) {
    uint32_t r = 0;
    int shift = 28;
    do {
        r |= static_cast<uint32_t>(ReversedNibble[v & 15]) << shift;
        v >>= 4;
        shift -= 4;
    } while (v != 0);
    return r;
}

BlockCoder::BlockCoder(uint32_t blockCapacity, int codingMethod, DataPipe* archiveStream,
                       Checksum* blockChecksum)
    : capacity(blockCapacity), method(codingMethod), stream(archiveStream), checksum(blockChecksum) {
    if (capacity < MinCapacity || capacity > BlockSortMaxLength || stream == nullptr) throw -1;
    try {
        ranks = allocateArray<int32_t>(size_t{capacity} + RanksSlack);
        storage1 = allocateArray<uint8_t>(size_t{capacity} + BufferSlack);
        storage2 = allocateArray<uint8_t>(size_t{capacity} + BufferSlack);
        sortScratch = allocateArray<uint32_t>(SortScratchWords);
        buffer1 = storage1.get();
        buffer2 = storage2.get();
        headerBits = std::make_unique<BitArray>();
        coder = std::make_unique<RangeCoder>();
        lengthModel = std::make_unique<AdaptiveModel>(coder.get(), 0);
        distanceCoder = std::make_unique<DistanceCoder>();
        lzp = std::make_unique<BlockLzp>(capacity, ranks.get(), uint64_t{capacity} + RanksSlack);
        uint8_t* work = reinterpret_cast<uint8_t*>(ranks.get());
        if (stream->mode != 0) {
            segmentEncoder = std::make_unique<Segment::Encoder>(method, capacity, *headerBits, work);
            segmentEncoder->limitHeaderBits(MaxHeaderBits);
        } else {
            segmentDecoder = std::make_unique<Segment::Decoder>(method, capacity, *headerBits, work);
        }
    } catch (const std::bad_alloc&) {
        throw -1;
    }
}

BlockCoder::~BlockCoder() = default;

int32_t BlockCoder::start() {
    if (lengthModel->setSize(bitLength(capacity)) != 0) return -1;
    checkValue = std::rotl(511u, 7) + capacity;
    return 0;
}

uint32_t BlockCoder::workingMemory(int codingMethod) {
    return Segment::Encoder::workingMemory(codingMethod);
}

void BlockCoder::disableMediaDetection() {
    if (segmentEncoder) segmentEncoder->disableMediaDetection();
}

void BlockCoder::wipe() {
    if (segmentEncoder) segmentEncoder->wipe();
    if (segmentDecoder) segmentDecoder->wipe();
    wipeMemory(storage1.get(), size_t{capacity} + BufferSlack);
    wipeMemory(storage2.get(), size_t{capacity} + BufferSlack);
    wipeMemory(ranks.get(), (size_t{capacity} + RanksSlack) * sizeof(int32_t));
    wipeMemory(sortScratch.get(), size_t{SortScratchWords} * sizeof(uint32_t));
    wipeMemory(headerBits->data(), headerBits->capacityBytes());
}

void BlockCoder::swapBuffers() { std::swap(buffer1, buffer2); }

// Running check value over all block headers.
void BlockCoder::updateCheckValue(uint32_t n, uint32_t side, uint32_t primary) {
    uint32_t x = checkValue;
    x ^= (~x) >> 23;
    checkValue = std::rotl(x, 7) + ((side + n) ^ reverseBits32(primary));
}

void BlockCoder::digestHeader(uint32_t primary, uint32_t lzpType, uint32_t extra,
                              uint32_t headerBitCount) {
    uint8_t head[6];
    putLittleEndian32(head, primary);
    head[4] = static_cast<uint8_t>(lzpType);
    head[5] = static_cast<uint8_t>(extra);
    checksum->reset();
    checksum->update(head, 4);
    checksum->update(head + 4, 1);
    checksum->update(head + 5, 1);
    checksum->update(headerBits->data(), (headerBitCount + 7) / 8);
}

// Block length code: 1 to 4 bytes big-endian, the top two bits of the first
// byte giving the byte count minus one.
void BlockCoder::writeLength(uint32_t v) {
    uint32_t extraBytes = v < 0x40 ? 0 : v < 0x4000 ? 1 : v < 0x400000 ? 2 : 3;
    stream->putByte(static_cast<int32_t>((extraBytes << 6) | (v >> (8 * extraBytes))));
    for (uint32_t i = extraBytes; i-- > 0;) stream->putByte(static_cast<int32_t>((v >> (8 * i)) & 0xFF));
}

bool BlockCoder::readLength(uint32_t& v) {
    uint32_t first = static_cast<uint32_t>(stream->getByte()) & 0xFF;
    uint32_t extraBytes = first >> 6;
    v = first & 0x3F;
    for (uint32_t i = 0; i < extraBytes; ++i) v = (v << 8) | (static_cast<uint32_t>(stream->getByte()) & 0xFF);
    return stream->status() == 0;
}

bool BlockCoder::headerOverflow() const { return segmentEncoder && segmentEncoder->headerOverflow(); }

uint32_t BlockCoder::piecesWithinLimit() const {
    return segmentEncoder ? segmentEncoder->piecesWithinLimit() : 0;
}

bool BlockCoder::streamDamaged() {
    return stream->status() != 0 || coder->errorFlag != 0 || (coder->stream && coder->stream->status() != 0);
}

// ---------------------------------------------------------------- encoder

int32_t BlockCoder::encodeBlock(uint32_t n, std::span<const uint32_t> fileEnds) {
    if (!segmentEncoder || n > capacity) return 2;
    if (n == 0) return 0;

    // Segment stage; its side bytes grow down from the end of buffer2.
    BitBuffer side(buffer2, capacity, true);
    segmentEncoder->setSideStream(&side);
    headerBits->clear();
    n = segmentEncoder->encodeBlock(buffer1, n, buffer2, fileEnds, capacity);
    segmentEncoder->setSideStream(nullptr);
    if (headerBits->failed()) return 1;
    if (segmentEncoder->headerOverflow()) return 2;
    const uint32_t h = headerBits->bitCount();
    if (h > MaxHeaderBits) return 2;
    // A block of zero coded bytes would read as the end record.
    if (n == 0 || n > capacity) return 2;
    swapBuffers();
    side.flush();
    const uint32_t s = static_cast<uint32_t>(side.length());
    const uint8_t* sideData = s != 0 ? side.data() : nullptr;
    uint8_t* const sideHost = buffer1;

    // Long-match filter.
    uint32_t lzpType = 0;
    uint32_t extra = 0;
    lzp->filterBlock(buffer1, buffer2, n, lzpType, extra);

    // The sort may overwrite the room behind the block: keep the side bytes
    // in the other buffer.
    if (s != 0 && buffer1 == sideHost) {
        std::memcpy(buffer2, buffer1, n);
        swapBuffers();
    }

    sortRotations(buffer1, ranks.get(), n, sortScratch.get());
    const uint32_t p = transformOutput(buffer1, ranks.get(), buffer2, n);
    swapBuffers();

    updateCheckValue(n, s, p);
    clearUnusedHeaderBits(*headerBits);
    if (checksum) digestHeader(p, lzpType, extra, h);

    writeLength(n);
    coder->startEncoding(*stream);
    encodeLarge(*coder, p, n);
    encodeClassed(*coder, h, HeaderBitClasses);
    encodeBits(*coder, headerBits->data(), h);
    encodeUniform(*coder, lzpType, LzpTypes);
    if (lzpType == 2) encodeUniform(*coder, extra, BlockLzp::MaxExtraPasses);

    // Distance coding into buffer2: range-coded bytes forward from its
    // start, raw bits backward from byte n - 1.
    MemIO payloadStream(1);
    payloadStream.attach(buffer2, n);
    RangeCoder payloadCoder;
    payloadCoder.startEncoding(payloadStream);
    BitBuffer payloadBits(buffer2, n, true);
    distanceCoder->encode(buffer1, n, ranks.get(), &payloadCoder, &payloadBits);
    payloadBits.flush();
    payloadCoder.flush();
    const uint32_t rangeBytes = static_cast<uint32_t>(payloadStream.tell(0));
    const uint32_t bitBytes = static_cast<uint32_t>(payloadBits.length());
    uint32_t c = rangeBytes + bitBytes;
    const uint32_t minSaving = n > 2047 ? 8 : 2;
    if (payloadStream.status() != 0 || c > n || c + minSaving >= n) c = 0;

    encodeNumber(*lengthModel, c);
    encodeNumber(*lengthModel, s);
    coder->flush();

    if (checksum) {
        if (s != 0) checksum->update(sideData, s);
        if (c != 0) {
            checksum->update(buffer2, rangeBytes);
            checksum->update(payloadBits.data(), bitBytes);
        } else {
            checksum->update(buffer1, n);
        }
        const uint8_t* digest = checksum->result();
        stream->write(digest, static_cast<uint32_t>(checksum->size()));
    }

    if (c != 0) {
        stream->write(buffer2, rangeBytes);
        if (bitBytes != 0) stream->write(payloadBits.data(), bitBytes);
    } else {
        stream->write(buffer1, n);
    }
    if (s != 0) stream->write(sideData, s);
    return 0;
}

void BlockCoder::finish() {
    stream->putByte(0);
    for (int shift = 24; shift >= 0; shift -= 8) stream->putByte(static_cast<int32_t>((checkValue >> shift) & 0xFF));
}

// ---------------------------------------------------------------- decoder

int32_t BlockCoder::decodeBlock(bool skipOnly) {
    if (!segmentDecoder) return -2;
    uint32_t n = 0;
    // A stream that ends where a block should start is damaged, not ended.
    if (!readLength(n)) return -2;
    if (n == 0) return 0;
    if (streamDamaged() || n > capacity) return -2;

    coder->startDecoding(*stream);
    // A primary index beyond the block is the inverse transform's to report
    // (-4), so it is taken as decoded rather than clamped.
    const uint32_t p = decodeLargeUnclamped(*coder, n);
    const uint32_t h = decodeClassed(*coder, HeaderBitClasses);
    headerBits->clear();
    if (h > MaxHeaderBits) return -2;
    // The array's failure flag is sticky; a short array is what shows that
    // this allocation failed.
    uint8_t* headerData = headerBits->setBitCount(h);
    if (headerData == nullptr || headerBits->capacityBytes() < (h + 7) / 8) return -1;
    decodeBits(*coder, headerData, h);
    const uint32_t lzpType = decodeUniform(*coder, LzpTypes);
    const uint32_t extra = lzpType == 2 ? decodeUniform(*coder, BlockLzp::MaxExtraPasses) : 0;
    const uint32_t c = decodeNumber(*lengthModel);
    const uint32_t s = decodeNumber(*lengthModel);
    if (streamDamaged()) return -2;
    // The payload is shorter than the block, and block plus side bytes fit
    // in one buffer.
    if ((c != 0 && c + (n > 2047 ? 8u : 2u) >= n) || s > capacity - n) return -2;

    uint8_t storedDigest[MaxDigestBytes];
    uint32_t digestSize = 0;
    if (checksum) {
        digestSize = static_cast<uint32_t>(std::clamp(checksum->size(), 0, static_cast<int32_t>(MaxDigestBytes)));
        if (!readExact(*stream, storedDigest, digestSize)) return -2;
    }
    uint8_t* const payload = c != 0 ? buffer2 : buffer1;
    const uint32_t payloadSize = c != 0 ? c : n;
    uint8_t* const sideData = buffer1 + capacity - s;
    if (!readExact(*stream, payload, payloadSize)) return -2;
    if (s != 0 && !readExact(*stream, sideData, s)) return -2;

    updateCheckValue(n, s, p);
    if (checksum) {
        digestHeader(p, lzpType, extra, h);
        if (s != 0) checksum->update(sideData, s);
        checksum->update(payload, payloadSize);
        if (std::memcmp(checksum->result(), storedDigest, digestSize) != 0) return -3;
    }
    if (skipOnly) return static_cast<int32_t>(n + c + s);

    if (c != 0) {
        BitBuffer payloadBits(buffer2, c, true);
        MemIO payloadStream(0);
        payloadStream.attach(buffer2, c);
        RangeCoder payloadCoder;
        payloadCoder.startDecoding(payloadStream);
        if (distanceCoder->decode(buffer1, n, &payloadCoder, &payloadBits) != n) return -2;
    }

    if (inverseTransform(buffer1, n, buffer2, reinterpret_cast<uint32_t*>(ranks.get()), p, sortScratch.get()) != 0)
        return -4;
    swapBuffers();
    uint8_t* const sideHost = buffer2;

    // Every pass's output stays clear of the side bytes behind it.
    if (!lzp->unfilterBlock(buffer1, buffer2, n, lzpType, extra, capacity - s)) return -2;

    // The segment decoder reads the block and the side bytes from buffer1
    // and writes buffer2.
    const uint8_t* segmentSide = sideData;
    if (s != 0 && buffer2 == sideHost) {
        if (s < n) {
            std::memcpy(buffer1 + capacity - s, sideData, s);
            segmentSide = buffer1 + capacity - s;
        } else {
            std::memcpy(buffer2, buffer1, n);
            swapBuffers();
        }
    }
    BitBuffer side(const_cast<uint8_t*>(segmentSide), s, true);
    if (stream->status() != 0) return -2;

    segmentDecoder->setSideStream(&side);
    const uint32_t m = segmentDecoder->decodeBlock(buffer1, n, buffer2);
    segmentDecoder->setSideStream(nullptr);
    if (m == 0 || m > capacity) return -5;
    swapBuffers();
    outputBlock = buffer1;
    return static_cast<int32_t>(m);
}

int32_t BlockCoder::verifyEnd() {
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored = (stored << 8) | (static_cast<uint32_t>(stream->getByte()) & 0xFF);
    if (stream->status() != 0) return -1;
    return stored == checkValue ? 0 : -1;
}
